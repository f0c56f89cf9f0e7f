#pragma once
// The steps of the apply actions that write into a target, and the small refusals they
// share. Each runs inside an apply, under the target lock, after the backup was captured
// and the journal published; the first failure ends it and nothing done before it is
// undone (recovery restores the target from the slot). Paths written are reached from the
// target down without following a link.

#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/sys/sys.hpp"
#include "engine/apply/apply_action.hpp"

namespace vss::engine {

// "cannot re-read instruction surface {}: {}" (path, system error; provider_unavailable).
core::WireRefusal reread_instruction_surface_error(const std::string& path, const core::sys::SysError& err);
// "cannot create {}" and "cannot remove {}" (state_unavailable, the system error as
// source), converted.
core::WireRefusal create_directory_refusal(const std::string& path, const core::sys::SysError& err);
core::WireRefusal remove_path_refusal(const std::string& path, const core::sys::SysError& err);

// Every recorded written path is a file this provider wrote; one that is a directory now
// (a provider state copied or edited by hand) would be withdrawn whole, taking whatever
// the user keeps in it. For the actions that withdraw recorded paths (restore, both
// removes, tree copy, install or replace) the first such path refuses the change before
// anything is captured: "{} is recorded as a file this provider wrote, and is a directory
// now; refused rather than removing it whole" (the path; provider_unavailable).
core::WireResult<void> refuse_recorded_directories(const std::string& target, const std::vector<std::string>& recorded,
                                                   ApplyAction action);

// Remove, leaving no bytes: withdraws every path recorded for the scope, in recorded
// order, key-level (a JSON file loses only the members the setup wrote). Each directory
// a removal changed is flushed once, at the end.
core::WireResult<void> withdraw_recorded_paths(const std::string& target, std::optional<core::TargetScope> scope);

// Remove, keeping final bytes: withdraws the recorded paths, then writes every file of
// the bundle whole with its mode. What stays is the user's, and is no longer recorded.
// The files are written in one WriteBatch: durable together when this returns.
core::WireResult<void> write_final_bytes(const std::string& target, std::optional<core::TargetScope> scope,
                                         const protocol::BundleFileSet& files);

// check_desired_json for every file of a bundle, so that an install is refused before
// anything is captured rather than halfway through its writes.
core::WireResult<void> check_bundle_json_files(const protocol::BundleFileSet& files);

// Install or replace from a bundle: withdraws each recorded path except a JSON file the
// bundle carries again (its members are merged instead, after the recorded members the
// bundle no longer writes are taken out), then writes every file of the bundle key-level
// with its mode, all in one WriteBatch (durable together when this returns). Returns the
// bundle's paths in path order.
core::WireResult<std::vector<std::string>> write_bundle_files(const std::string& target,
                                                              const protocol::BundleFileSet& files,
                                                              std::optional<core::TargetScope> scope);

// The files of a catalog setup's home tree, relative to it and sorted by bytes; no link
// is followed. Refusals: "cannot list {}: {}" (a directory, the system error), "{} is not
// representable as a path" (a name that is not UTF-8), both provider_unavailable; "setup
// {} holds a symbolic link at {}; a setup's files are copied, and no link is followed"
// (link_not_allowed); "setup {} writes {}, which is outside the surface {} owns"
// (unsupported_native_surface) for the first file whose path is not a managed name or
// below one; "setup {} writes {}, a name the provider state cannot record" (a path
// outside the durable-path rule; provider_unavailable); and check_desired_json for its
// JSON files. The catalog install runs it before it plans, so all of these come before
// anything is captured.
core::WireResult<std::vector<std::string>> collect_setup_tree_files(const std::string& setup_name,
                                                                    const std::string& home);

// collect_setup_tree_files, keeping only its verdict.
core::WireResult<void> check_setup_tree_surface(const std::string& setup_name, const std::string& home);

// Adopt: moves the legacy stamp into `state_dir`/adopted (created where absent) under
// the stamp's own file name and returns the new path. Refusals (provider_unavailable):
// "{} cannot be created: {}" (the directory), "{} could not be moved to {}: {}".
core::WireResult<std::string> move_legacy_stamp(const std::string& state_dir, const std::string& stamp);

// The whole instruction file at `path`; a file that does not exist reads as empty. It is
// opened without following a link and without blocking; anything but a regular file is
// a failure.
core::sys::SysResult<std::string> reread_instruction_file(const std::string& path);

// Requires the instruction file of an edit to be as the plan observed it (present or
// not, and the digest of its bytes), else "the instruction surface changed after the
// plan; no effect was made" (stale). The apply engine calls it before it captures or
// publishes anything, so such a refusal leaves no recovery owed.
core::WireResult<void> check_instruction_surface(const std::string& target, const InstructionEdit& edit);

// Patch and detach of the instruction region. Both first require the file to be as the
// plan observed it (present or not, and the digest of its bytes), else "the instruction
// surface changed after the plan; no effect was made" (stale). Patch writes the edit's
// text whole; detach writes it only when it differs, and removes the file for an empty
// text.
core::WireResult<void> patch_instruction_file(const std::string& target, const InstructionEdit& edit);
core::WireResult<void> detach_instruction_file(const std::string& target, const InstructionEdit& edit);

}  // namespace vss::engine
