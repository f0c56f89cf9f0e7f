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

Result<Recovery> undo(InstallationState& state) {
    VSS_TRY_VOID(delete_software_record(state.prefix.get(), state.key));
    VSS_TRY_VOID(fsync_directory(state.prefix.get()));
    return Recovery::undone;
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

// Whatever stands at the version's name is moved whole to a kept name of its own, a link as
// a link.
Result<void> keep_version_entry(const InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY(std::string token, unique_temporary_token());
    VSS_TRY_VOID(move_to_kept_name(prefix, record.version, prefix, kept_tree_name(record.command, token, record.version),
                                   join_path(state.prefix_path, record.version)));
    return fsync_directory(prefix);
}

// Only a directory is ever made at the version's name: anything else there is the user's
// (what the installation kept aside and the user put back, say), kept again.
Result<void> keep_what_stands_at_version_name(const InstallationState& state) {
    VSS_TRY(ChildKind kind, child_kind(state.prefix.get(), state.record.version));
    if (kind != ChildKind::other) return {};
    return keep_version_entry(state);
}

// The promoted tree the user deleted, changed or replaced: what stands at its name is kept,
// and the tree is made anew from the download by the caller (remake_version_tree), the
// installation still promoted.
Result<Recovery> to_be_made_anew(InstallationState& state, bool version_present) {
    if (version_present) VSS_TRY_VOID(keep_version_entry(state));
    return Recovery::remake;
}

// Before anything is renamed back, the installation undone leaves what stands at the
// version's name as it is: the installation that follows takes it as it finds it (a tree
// with a receipt is put right, one without is taken only with the download's bytes).
Result<Recovery> recover_preparing(InstallationState& state, Dir& stage, const Dir& quarantine) {
    const SoftwareInstallationRecord& record = state.record;
    VSS_TRY_VOID(keep_what_the_user_put_back(state));
    if (quarantine) return software_inconsistency_into();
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

Result<Recovery> recover_installation(InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY_VOID(reopen_prefix_checked(state.prefix_path, record.root_identity, prefix, record.operation));
    VSS_TRY_VOID(keep_what_stands_at_version_name(state));
    VSS_TRY(Dir stage, open_child_directory(prefix, record.stage));
    VSS_TRY(Dir version, open_child_directory(prefix, record.version));
    VSS_TRY(Dir quarantine, open_child_directory(prefix, record.quarantine));

    if (record.phase == InstallationPhase::preparing) return recover_preparing(state, stage, quarantine);

    VSS_TRY(std::optional<Identity> stage_identity, optional_directory_identity(stage));
    VSS_TRY(std::optional<Identity> quarantine_identity, optional_directory_identity(quarantine));
    if (quarantine_identity && quarantine_identity != record.previous_identity) return software_inconsistency_into();

    if (stage && record.phase == InstallationPhase::promoted) {
        // Only a tree being made anew stands at the stage's name once promoted, its identity
        // recorded or (made a moment before the run ended) not yet: removed whole, whatever
        // it holds, and made again.
        stage.reset();
        VSS_TRY_VOID(remove_stage_tree(prefix, record.stage, *stage_identity));
    } else if (stage) {
        if (stage_identity != record.stage_identity) return software_inconsistency_into();
        if (!quarantine) {
            stage.reset();
            VSS_TRY_VOID(remove_stage_tree(prefix, record.stage, *stage_identity));
            return undo(state);
        }
        if (!record.previous_digest) return software_inconsistency_into();
        if (record.legacy) {
            VSS_TRY(std::string displaced, stage_digest(quarantine->get()));
            if (displaced != *record.previous_digest) return software_inconsistency_into();
        }
        if (record.phase != InstallationPhase::promoting) return software_inconsistency_into();
        // What stands at the version's name while the earlier tree is displaced and the
        // stage not yet moved is not the installation's: kept, so that the earlier tree goes
        // back.
        if (version) {
            version.reset();
            VSS_TRY_VOID(keep_version_entry(state));
        }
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
    if (record.phase == InstallationPhase::extracting) {
        if (quarantine) return software_inconsistency_into();
        VSS_TRY_VOID(keep_what_the_user_put_back(state));
        return undo(state);
    }
    // Promoting or promoted, and the stage gone: the promoted tree is the one at the version's
    // name that holds the sealed content. Copied anew (the same entries under another
    // identity), it is the same tree, recorded by its new identity. A run that ended between
    // its rename and its record of it left the phase promoting: recorded promoted now, as
    // that run would have, once the rename is flushed, so that the exposure that follows
    // (whose temporaries in bin only a promoted installation may leave) can be resumed.
    if (version && record.sealed_digest) {
        VSS_TRY(std::string now, stage_digest(version->get()));
        if (now == *record.sealed_digest) {
            VSS_TRY_VOID(check_displaced_tree(state));
            // Promoted by a run that may have ended before its flush.
            VSS_TRY_VOID(fsync_directory(prefix));
            if (version_identity != record.stage_identity || record.phase != InstallationPhase::promoted) {
                state.record.stage_identity = version_identity;
                state.record.phase = InstallationPhase::promoted;
                VSS_TRY_VOID(write_installation_record(state));
            }
            return Recovery::promoted;
        }
    }
    const bool promoted_tree = version_identity && version_identity == record.stage_identity;
    if (record.phase == InstallationPhase::promoted || quarantine || promoted_tree) {
        version.reset();
        return to_be_made_anew(state, version_identity.has_value());
    }
    // Promoting, nothing displaced, and the version's name holds no tree of this installation:
    // the end of an undo whose stage is gone but whose record is not.
    VSS_TRY_VOID(keep_what_the_user_put_back(state));
    return undo(state);
}

}  // namespace vss::core::software
