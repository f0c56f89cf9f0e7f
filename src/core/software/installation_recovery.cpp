#include "core/software/installation_recovery.hpp"

#include "core/software/exposure_observation.hpp"
#include "core/fs/path.hpp"
#include "core/software/installation_completion.hpp"
#include "core/software/kept_paths.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "core/software/tree_removal.hpp"

namespace vss::core::software {

namespace {

using Dir = std::optional<sys::UniqueFd>;

Result<std::optional<Identity>> optional_directory_identity(const Dir& dir) {
    if (!dir) return std::optional<Identity>();
    VSS_TRY(Identity identity, read_fd_identity(dir->get()));
    return std::optional<Identity>(identity);
}

// The version tree is the one the installation found: absent when there was none, else
// the recorded directory, and with `digest` also holding the recorded content when it had
// no receipt. A tree with a receipt is recorded by that receipt, and may be the damaged tree
// the installation puts right: undoing leaves it as it was found.
Result<bool> version_is_previous(const SoftwareInstallationRecord& record, const Dir& version, bool digest) {
    if (!record.previous_identity) return !version && !record.previous_digest;
    if (!version) return false;
    VSS_TRY(Identity identity, read_fd_identity(version->get()));
    if (identity != *record.previous_identity) return false;
    if (!digest || !record.legacy) return true;
    if (!record.previous_digest) return false;
    VSS_TRY(std::string now, stage_digest(version->get()));
    return now == *record.previous_digest;
}

Result<bool> undo(InstallationState& state) {
    VSS_TRY_VOID(delete_software_record(state.prefix.get(), state.key));
    VSS_TRY_VOID(fsync_directory(state.prefix.get()));
    return false;
}

// Before the switch, whatever stands at an exposure name the installation found absent is
// the user's (an entry it kept aside and the user put back, say): kept again. Undoing
// changes nothing in `bin`, and the installation that follows takes it as it finds it, so
// a name the user changed meanwhile is no reason to refuse the undo.
Result<void> keep_what_the_user_put_back(const InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    VSS_TRY(sys::UniqueFd bin, child_directory_identity(state.prefix.get(), "bin", record.launch.bin_identity));
    VSS_TRY(bool kept, keep_what_stands_at_absent_names(state.prefix_path, state.prefix.get(), bin.get(),
                                                        record.command, record.launch, {}));
    if (!kept) return {};
    VSS_TRY_VOID(fsync_directory(bin.get()));
    return fsync_directory(state.prefix.get());
}

// Only a directory is ever made at the version's name: anything else there is the user's
// (what the installation kept aside and the user put back, say), kept again.
Result<void> keep_what_stands_at_version_name(const InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY(ChildKind kind, child_kind(prefix, record.version));
    if (kind != ChildKind::other) return {};
    VSS_TRY(std::string token, unique_temporary_token());
    VSS_TRY_VOID(move_to_kept_name(prefix, record.version, prefix, kept_tree_name(record.command, token, record.version),
                                   join_path(state.prefix_path, record.version)));
    return fsync_directory(prefix);
}

Result<bool> recover_preparing(InstallationState& state, Dir& stage, const Dir& version, const Dir& quarantine) {
    const SoftwareInstallationRecord& record = state.record;
    VSS_TRY_VOID(keep_what_the_user_put_back(state));
    if (quarantine) return software_inconsistency_into();
    VSS_TRY(bool previous, version_is_previous(record, version, true));
    if (!previous) return software_inconsistency_into();
    if (!stage) return undo(state);
    auto listed = sys::list_directory(stage->get(), record.stage);
    if (!listed) return step_failed(step_on("cannot list", stage->get()), listed.error());
    if (!listed->empty()) return software_inconsistency_into();
    VSS_TRY(Identity identity, read_fd_identity(stage->get()));
    stage.reset();
    VSS_TRY_VOID(remove_child_directory(state.prefix.get(), record.stage, identity));
    VSS_TRY_VOID(fsync_directory(state.prefix.get()));
    return undo(state);
}

}  // namespace

Result<bool> recover_installation(InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY_VOID(reopen_prefix_checked(state.prefix_path, record.root_identity, prefix, record.operation));
    VSS_TRY_VOID(keep_what_stands_at_version_name(state));
    VSS_TRY(Dir stage, open_child_directory(prefix, record.stage));
    VSS_TRY(Dir version, open_child_directory(prefix, record.version));
    VSS_TRY(Dir quarantine, open_child_directory(prefix, record.quarantine));

    if (record.phase == InstallationPhase::preparing) return recover_preparing(state, stage, version, quarantine);

    VSS_TRY(std::optional<Identity> stage_identity, optional_directory_identity(stage));
    VSS_TRY(std::optional<Identity> quarantine_identity, optional_directory_identity(quarantine));
    if (stage_identity && stage_identity != record.stage_identity) return software_inconsistency_into();
    if (quarantine_identity && quarantine_identity != record.previous_identity) return software_inconsistency_into();

    if (stage) {
        if (record.phase == InstallationPhase::promoted) return software_inconsistency_into();
        if (!quarantine) {
            VSS_TRY(bool previous, version_is_previous(record, version, false));
            if (!previous) return software_inconsistency_into();
            stage.reset();
            VSS_TRY_VOID(remove_stage_tree(prefix, record.stage, *stage_identity));
            return undo(state);
        }
        if (!record.previous_digest) return software_inconsistency_into();
        if (record.legacy) {
            VSS_TRY(std::string displaced, stage_digest(quarantine->get()));
            if (displaced != *record.previous_digest) return software_inconsistency_into();
        }
        if (record.phase != InstallationPhase::promoting || version) return software_inconsistency_into();
        quarantine.reset();
        if (auto moved = sys::renameat(prefix, record.quarantine, prefix, record.version); !moved) {
            return step_failed(rename_step(prefix, record.quarantine, record.version), moved.error());
        }
        VSS_TRY_VOID(child_directory_identity(prefix, record.version, *record.previous_identity));
        VSS_TRY_VOID(fsync_directory(prefix));
        stage.reset();
        VSS_TRY_VOID(remove_stage_tree(prefix, record.stage, *stage_identity));
        return undo(state);
    }

    VSS_TRY(std::optional<Identity> version_identity, optional_directory_identity(version));
    if (version_identity && record.stage_identity && version_identity == record.stage_identity &&
        record.phase != InstallationPhase::extracting) {
        if (!record.sealed_digest) return software_inconsistency_into();
        VSS_TRY(std::string sealed, stage_digest(version->get()));
        if (sealed != *record.sealed_digest) return software_inconsistency_into();
        VSS_TRY_VOID(check_displaced_tree(state));
        // Promoted by a run that may have ended before its flush; completion records it.
        VSS_TRY_VOID(fsync_directory(prefix));
        return true;
    }
    // Also the end of an undo of a promotion that removed its stage but not yet its record.
    if (record.phase == InstallationPhase::extracting || record.phase == InstallationPhase::promoting) {
        if (quarantine) return software_inconsistency_into();
        VSS_TRY(bool previous, version_is_previous(record, version, true));
        if (!previous) return software_inconsistency_into();
        VSS_TRY_VOID(keep_what_the_user_put_back(state));
        return undo(state);
    }
    return software_inconsistency_into();
}

}  // namespace vss::core::software
