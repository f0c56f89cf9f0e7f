#pragma once
// Small steps of the capture before an apply: what the target's provider state said
// before the operation, and the checks that must pass before anything is captured.

#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "engine/apply/apply_action.hpp"

namespace vss::engine {

// The setup a target recorded before an operation; all empty without a provider state or
// with one of another schema.
struct PriorSetupSummary {
    std::optional<std::string> setup_stable_id;
    std::optional<std::string> setup_definition_digest;
    std::vector<std::string> written_paths;

    friend bool operator==(const PriorSetupSummary&, const PriorSetupSummary&) = default;
};

core::WireResult<PriorSetupSummary> read_prior_setup_summary(const std::string& target);

// Refuses a target that looks like another product's configuration home. This build
// knows of no other product, so every target passes.
core::WireResult<void> check_foreign_configuration_home(const core::HarnessDescriptor& descriptor,
                                                        const std::string& target,
                                                        std::optional<core::TargetScope> scope);

// For the two removal actions: the provider state must be readable (present or absent).
core::WireResult<void> check_removal_state_readable(const std::string& target, ApplyAction action);

// Refuses, before anything is captured, an apply that would have to make a directory
// where a file or anything else but a directory (a link included) stands: at a directory
// on the way to one of `written` (relative to the target), "{} exists but is not a plain
// directory; move it aside to apply this change; no effect was made" (the path;
// state_unavailable). A directory missing on the way is made by the
// action, and everything below it with it. So is one that would have to write a file where
// a directory stands: "{} is a directory where a file is to be written; move it aside to
// apply this change; no effect was made" (the path; state_unavailable). A status that
// cannot be read: "cannot stat {}" (state_unavailable).
core::WireResult<void> refuse_non_directories_on_the_way(const std::string& target,
                                                         const std::vector<std::string>& written);

// What stands in the way of laying `paths` (relative to the target) as refuse_non_directories_
// on_the_way looks at it: each entry that is not a directory on the way to one of them, and
// each directory at one of them, once, by its full path, in the order of `paths`. A
// status that cannot be read: "cannot stat {}" (state_unavailable).
struct EntryOfAnotherKind {
    enum class Kind { not_a_directory, a_directory };
    std::string path;
    Kind kind;
};
// With `first_only`, it ends at the first such entry, so that a refusal names what it met
// first and looks no further.
core::WireResult<std::vector<EntryOfAnotherKind>> find_entries_of_another_kind(const std::string& target,
                                                                               const std::vector<std::string>& paths,
                                                                               bool first_only = false);

// Makes `slot` hold a copy of `text`, or nothing.
void assign_optional_string(std::optional<std::string>& slot, const std::optional<std::string>& text);

}  // namespace vss::engine
