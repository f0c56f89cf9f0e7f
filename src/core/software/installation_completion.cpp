/*
 * Ends an installation whose new tree already stands under its version name. The tree is first
 * proved to be the recorded stage, then any displaced predecessor is examined, and a receipt is
 * built from a fresh observation of the new tree. A displaced tree that differs from its recorded
 * entries is kept under another name, and one that matches is removed. The installation record is
 * closed last, so it still describes the work if an earlier step fails.
 */
#include "core/software/installation_completion.hpp"

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/software/identity.hpp"
#include "core/software/kept_paths.hpp"
#include "core/software/operation_intent.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "core/software/tree_removal.hpp"

namespace vss::core::software {

// An absent quarantine gives an empty result, not an error. A directory there must have the
// recorded identity, otherwise it is not the tree this installation displaced and the call fails.
Result<std::optional<DisplacedTree>> check_displaced_tree(const InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    VSS_TRY(std::optional<sys::UniqueFd> displaced, open_child_directory(state.prefix.get(), record.quarantine));
    if (!displaced) return std::optional<DisplacedTree>();
    VSS_TRY(Identity identity, read_fd_identity(displaced->get()));
    if (!record.previous_identity || identity != *record.previous_identity || !record.previous_entries) {
        return software_inconsistency_into();
    }
    VSS_TRY(std::optional<std::string> differs,
            first_tree_difference(displaced->get(), *record.previous_entries, false));
    // A legacy record gets no kept copy: a difference stops the installation here instead of being
    // passed on in `differs`.
    if (differs && record.legacy) return software_inconsistency_into();
    return std::optional<DisplacedTree>(DisplacedTree{std::move(*displaced), differs.has_value()});
}

namespace {

// The receipt of (command, version) as the version tree now proves it, keyed.
Result<RecordPut> installation_receipt(int prefix_fd, std::string_view command, std::string_view version,
                                       std::string_view member, std::string_view artifact_sha256,
                                       std::string_view sealed_digest, const Identity& stage_identity) {
    VSS_TRY(std::optional<sys::UniqueFd> tree, open_child_directory(prefix_fd, std::string(version)));
    if (!tree) return software_inconsistency_into();
    VSS_TRY(StageObservation observed, observe_stage_digest(tree->get()));
    VSS_TRY(Identity identity, read_fd_identity(tree->get()));
    // The tree is hashed again instead of relying on the record, so a change made since sealing
    // prevents a receipt. The identity check also refuses another directory with equal content.
    if (identity != stage_identity || !is_digest_text(artifact_sha256) || observed.digest != sealed_digest) {
        return software_inconsistency_into();
    }
    VSS_TRY(Identity root, read_fd_identity(prefix_fd));
    Receipt receipt{1,
                    std::string(command),
                    std::string(version),
                    std::string(member),
                    std::string(artifact_sha256),
                    std::string(sealed_digest),
                    std::move(observed.entries),
                    root,
                    stage_identity};
    VSS_TRY(SoftwareRecordKey key, validated_record_name(command, version));
    return RecordPut{std::move(key), encode_receipt(receipt)};
}

// The displaced tree, which holds what its receipt does not, goes whole to its kept name,
// flushed before the records that end the installation.
Result<void> keep_displaced_tree(const InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    if (!record.previous_identity) return software_inconsistency_into();
    // The token is derived from the recorded stage and command, not freshly generated, so the kept
    // name follows from the record.
    VSS_TRY(std::string token, installation_token(record.stage, record.command));
    const std::string kept = kept_tree_name(record.command, token, record.version);
    VSS_TRY_VOID(move_to_kept_name(prefix, record.quarantine, prefix, kept, join_path(state.prefix_path, record.version)));
    // Confirms that the directory now at the kept name is the one recorded as displaced, before
    // the flush and the closing records.
    VSS_TRY_VOID(child_directory_identity(prefix, kept, *record.previous_identity));
    return fsync_directory(prefix);
}

}  // namespace

Result<void> finish_installation(InstallationState state) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY_VOID(reopen_prefix_checked(state.prefix_path, record.root_identity, prefix, record.operation));
    VSS_TRY(Identity stage_identity, recorded_stage_identity(record));
    VSS_TRY_VOID(child_directory_identity(prefix, record.version, stage_identity));
    VSS_TRY(std::optional<DisplacedTree> displaced, check_displaced_tree(state));
    if (displaced && displaced->differs) {
        VSS_TRY_VOID(keep_displaced_tree(state));
        // Once kept, the tree needs no removal, so the rest of the function proceeds as if nothing
        // had been displaced.
        displaced.reset();
    }
    if (!record.sealed_digest) return software_inconsistency_into();
    VSS_TRY(RecordPut receipt, installation_receipt(prefix, record.command, record.version, record.member,
                                                    record.artifact_sha256, *record.sealed_digest, stage_identity));
    // With no displaced tree to remove between them, the receipt and the end of the
    // operation are one transaction: the store goes from the promoted record straight to
    // the finished operation with its receipt.
    if (!displaced && record.operation && record.files) {
        VSS_TRY_VOID(complete_software_operation(prefix, *record.operation, state.key, OutcomeInstalled{*record.files},
                                                 std::nullopt, receipt));
        return fsync_directory(prefix);
    }
    // Stored before the old tree is touched: if removal is interrupted, the new version already
    // has its receipt and the installation record is still there.
    VSS_TRY_VOID(put_software_record(prefix, receipt.key, receipt.payload));
    if (displaced) {
        if (!record.previous_entries || !record.previous_identity) return software_inconsistency_into();
        // Works from the recorded entries, which check_displaced_tree has just compared with the
        // tree.
        VSS_TRY_VOID(remove_prefix_entries(displaced->tree.get(), *record.previous_entries));
        // Removing a tree can take a while, so the prefix path is checked again before the
        // directory is removed by name.
        VSS_TRY_VOID(reopen_prefix_checked(state.prefix_path, record.root_identity, prefix, record.operation));
        // Closes the descriptor first; the directory itself is then removed by name, with its
        // recorded identity passed along.
        displaced->tree.reset();
        VSS_TRY_VOID(remove_child_directory(prefix, record.quarantine, *record.previous_identity));
        VSS_TRY_VOID(fsync_directory(prefix));
    }
    // Without an operation, deleting the record is all that remains. With one, the outcome is
    // recorded too, and no receipt is passed because it was stored above.
    if (!record.operation) {
        VSS_TRY_VOID(delete_software_record(prefix, state.key));
    } else {
        if (!record.files) return software_inconsistency_into();
        VSS_TRY_VOID(complete_software_operation(prefix, *record.operation, state.key, OutcomeInstalled{*record.files}));
    }
    return fsync_directory(prefix);
}

}  // namespace vss::core::software
