#pragma once
// What a backup captures before an apply: the paths this provider owns in the target, and
// for each action the paths it may overwrite or delete besides, checked for symbolic links
// before anything is copied.

#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "engine/apply/apply_action.hpp"
#include "engine/state/target_measurement.hpp"
#include "protocol/plan/operation_kind.hpp"

namespace vss::engine {

// The owned paths of an operation: the recorded written paths as they are; only a backup
// with nothing recorded on a target without a provider state takes the whole native
// surface (walk_native_surface), and one with a state of any schema takes nothing.
core::WireResult<std::vector<std::string>> list_owned_paths(const std::string& target,
                                                            std::optional<core::TargetScope> scope,
                                                            const std::vector<std::string>& recorded,
                                                            protocol::OperationKind operation);

// What an action brings besides its kind: the relative paths of the files it writes
// (remove keeping final bytes, install or replace) or moves (the legacy stamp an
// adoption moves into the state directory), or the directory whose top-level
// entries it lays onto the target (the setup's home tree of a tree copy, the payload of
// the slot a restore lays back).
struct CaptureActionData {
    std::vector<std::string> file_paths;
    std::optional<std::string> tree;
};

// The relative paths a backup captures before `action`: the owned paths, and whatever
// else the action overwrites or deletes that exists in the target now:
//   backup                         the owned paths, or the native surface as for
//                                  list_owned_paths when there are none
//   restore, tree copy             every top-level entry of the tree that exists in the
//                                  target (names that are not UTF-8 skipped)
//   reset                          every managed entry, whatever the scope
//   remove keeping final bytes,
//   install or replace, adopt      every file path of the action that exists
//   patch and detach of the region the instruction file
// Existence is read without following a link. Failures: "cannot list {}" (a tree that
// cannot be listed; provider_unavailable), and converted provider state read failures.
core::WireResult<std::vector<std::string>> list_capture_paths(const std::string& target,
                                                              std::optional<core::TargetScope> scope,
                                                              const std::vector<std::string>& owned,
                                                              ApplyAction action, const CaptureActionData& data);

// `paths` with the staging name of durable replacement (".{name}.staging", beside it) of
// each path in `paths` or `written` that exists in the target now: a replacement of the
// file truncates whatever stands there, so a user's file of that name goes into the slot
// first. Sorted, without repeats. A directory or staging name that cannot be looked at
// (anything but "does not exist", or no directory there) fails with "cannot stat {}".
core::WireResult<std::vector<std::string>> with_staging_names(const std::string& target,
                                                              std::vector<std::string> paths,
                                                              const std::vector<std::string>& written);

// Refuses the capture when a symbolic link stands on the way to a capture path, at it or
// anywhere below it: "a backup captures content, and these owned paths are links rather
// than content: {}. Nothing has been changed. Replace them with what they point at, or
// move them out of the namespaces this provider owns." (the links' relative paths, sorted,
// joined with ", "; unsupported_native_surface). Then a FIFO, socket or device at or
// below a capture path (outside the runtime entries, which are never captured), which a
// copy could not take: "a backup captures content, and these owned paths are special
// files rather than content: {}. Nothing has been changed. Move them out of the
// namespaces this provider owns." (special_file_not_allowed). Paths that do not exist
// pass. Failures of the walk: "cannot stat {}", "cannot list {}", "cannot read an entry of {}"
// (provider_unavailable).
core::WireResult<void> refuse_linked_capture_paths(const std::string& target, const std::vector<std::string>& paths);

// The same check answered from a measurement of the target taken within this command when
// it observed exactly these paths, none of them at, below or above a path the measurement
// leaves out, and no staging name below them that is more than a file; otherwise the
// target is walked as above.
core::WireResult<void> refuse_linked_capture_paths(const std::string& target, const std::vector<std::string>& paths,
                                                   const TargetMeasurement& measured);

}  // namespace vss::engine
