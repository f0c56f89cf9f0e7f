/*
 * Answers questions about the target that an apply has to settle first: which setup its provider
 * state records, whether that state can be read for a removal, and whether something of the wrong
 * kind stands where files are to be written. The last is a search that collects such entries, and
 * a refusal built on it that stops at the first one. Failures of the state read and of the lookups
 * are converted to wire refusals.
 */
#include "engine/capture/capture_steps.hpp"

#include <set>

#include "core/error/system_failure.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/path.hpp"
#include "core/fs/status_beneath.hpp"
#include "core/state/provider_state.hpp"

namespace vss::engine {

namespace {

core::WireResult<core::ProviderStateLoad> read_state(const std::string& target) {
    return core::to_wire(core::read_provider_state(target, core::harness_descriptor().provider_state_file_name));
}

}  // namespace

// A state that is not present gives an empty summary rather than a failure, so a caller cannot
// tell the two apart from a setup with no recorded fields; a read that fails is passed on.
core::WireResult<PriorSetupSummary> read_prior_setup_summary(const std::string& target) {
    VSS_TRY(core::ProviderStateLoad load, read_state(target));
    if (!load.is_present()) return PriorSetupSummary{};
    const core::ProviderState& state = load.state();
    return PriorSetupSummary{state.setup_stable_id, state.setup_definition_digest, state.written_paths};
}

core::WireResult<void> check_foreign_configuration_home(const core::HarnessDescriptor&, const std::string&,
                                                        std::optional<core::TargetScope>) {
    return {};
}

// Only the two removal actions read the state, and what was loaded is dropped: just a failing read
// stops the removal, while an absent state passes.
core::WireResult<void> check_removal_state_readable(const std::string& target, ApplyAction action) {
    if (action != ApplyAction::remove_leaving_no_bytes && action != ApplyAction::remove_keeping_final_bytes) return {};
    VSS_TRY_VOID(read_state(target));
    return {};
}

// Walks each path from the target down: every directory on the way must be a directory, and the
// last name must not be one. For "a/b/c" it looks at "a", then "a/b", then the full path. With
// `first_only` the result holds at most one entry.
core::WireResult<std::vector<EntryOfAnotherKind>> find_entries_of_another_kind(const std::string& target,
                                                                               const std::vector<std::string>& paths,
                                                                               bool first_only) {
    core::StatusBeneath status(target);
    // Found to be directories already, so that the files of one directory cost one look.
    std::set<std::string, std::less<>> directories;
    // Keeps an entry from being listed twice: if "a" is a file, the paths "a/x" and "a/y" both run
    // into it, but "a" is reported once.
    std::set<std::string, std::less<>> found;
    std::vector<EntryOfAnotherKind> entries;
    const auto unstatable = [](const std::string& path, const core::sys::SysError& err) {
        return std::unexpected(core::refusal_from_provider_error(
            core::system_failure(core::ProviderErrorKind::state_unavailable, "cannot stat " + path, err)));
    };
    for (const std::string& relative : paths) {
        const std::vector<std::string_view> pieces = core::path_components(relative);
        std::string so_far;
        bool reached = true;
        for (std::size_t i = 0; i + 1 < pieces.size() && reached; ++i) {
            so_far = so_far.empty() ? std::string(pieces[i]) : so_far + "/" + std::string(pieces[i]);
            if (directories.contains(so_far)) continue;
            auto st = status.lstat(so_far);
            // A missing ancestor is no obstacle. `reached` stays true here, so the full path is
            // still looked up below, where its absence ends this path's turn.
            if (!st && st.error().not_found()) break;
            const std::string path = core::join_path(target, so_far);
            if (!st) return unstatable(path, st.error());
            // A symbolic link counts as another kind too, even one that points at a directory,
            // because the status is that of the link itself.
            if (!S_ISDIR(st->st_mode)) {
                if (found.insert(so_far).second) entries.push_back({path, EntryOfAnotherKind::Kind::not_a_directory});
                if (first_only) return entries;
                // Ends the inner loop through its condition and skips the lookup of the last name,
                // as nothing can stand beneath an entry that is not a directory.
                reached = false;
                continue;
            }
            directories.insert(so_far);
        }
        if (!reached) continue;
        // The file's own name: a directory there would stop the action at its rename.
        auto st = status.lstat(relative);
        const std::string path = core::join_path(target, relative);
        if (!st) {
            if (st.error().absent()) continue;
            return unstatable(path, st.error());
        }
        // An existing file or link at the last name passes; only a directory is reported.
        if (S_ISDIR(st->st_mode) && found.insert(relative).second) {
            entries.push_back({path, EntryOfAnotherKind::Kind::a_directory});
            if (first_only) return entries;
        }
    }
    return entries;
}

core::WireResult<void> refuse_non_directories_on_the_way(const std::string& target,
                                                         const std::vector<std::string>& written) {
    // One entry is enough to refuse, so the search stops early and the message names the first
    // obstacle in the order of `written`, not all of them.
    VSS_TRY(std::vector<EntryOfAnotherKind> entries, find_entries_of_another_kind(target, written, true));
    if (entries.empty()) return {};
    const EntryOfAnotherKind& first = entries.front();
    core::ProviderError in_the_way =
        first.kind == EntryOfAnotherKind::Kind::not_a_directory
            ? core::not_a_plain_directory(core::ProviderErrorKind::state_unavailable, first.path).error()
            : core::make_error(core::ProviderErrorKind::state_unavailable,
                               first.path + " is a directory where a file is to be written");
    in_the_way.message += "; move it aside to apply this change; no effect was made";
    return std::unexpected(core::refusal_from_provider_error(in_the_way));
}

// Makes `slot` equal to `text`, clearing it when there is none. A string already held is assigned
// in place, so its buffer can be reused.
void assign_optional_string(std::optional<std::string>& slot, const std::optional<std::string>& text) {
    if (!text) {
        slot.reset();
    } else if (slot) {
        slot->assign(*text);
    } else {
        slot.emplace(*text);
    }
}

}  // namespace vss::engine
