#include "core/software/software_removal.hpp"

#include <filesystem>

#include "core/software/exposure_observation.hpp"
#include "core/software/installed_version.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/recorded_exposure.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "core/software/tree_removal.hpp"

namespace vss::core::software {

namespace {

// The exposure being removed: the recorded entries, and `bin` opened beneath the prefix
// once both directories were proved to be the recorded ones.
struct ExposureRemoval {
    std::string prefix_path;
    const RemovalSnapshot* recorded = nullptr;
    sys::UniqueFd bin;
};

// The prefix and `bin` are the recorded directories, and each recorded name holds exactly
// its recorded stamp (or, when allowed, nothing any more). Observed with the recorded
// length as bound, so a larger replacement is refused without being read in full.
Result<sys::UniqueFd> check_recorded_exposure(const std::string& prefix_path, const RemovalSnapshot& recorded,
                                              bool absences_allowed) {
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY(Identity root, read_fd_identity(prefix.get()));
    if (root != recorded.root_identity) return software_inconsistency_into();
    VSS_TRY(sys::UniqueFd bin, child_directory_identity(prefix.get(), "bin", recorded.bin_identity));
    for (const RemovalEntry& entry : recorded.entries) {
        VSS_TRY(std::optional<Stamp> now, observe_bin_entry(bin.get(), entry.name, entry.stamp.length));
        if (!now ? !absences_allowed : *now != entry.stamp) return software_inconsistency_into();
    }
    return bin;
}

// The recorded exposure is well formed for the command and the removed version before
// anything of it is trusted: its names (the three, or those of them that were still there)
// in slot order, each stamp within its slot's limits, a link only as the command, pointing
// into the removed version's executable.
Result<ExposureRemoval> prepare_exposure_removal(const RemovalState& state) {
    const RemovalSnapshot& recorded = *state.record.exposure;
    const auto names = exposure_file_names(state.record.command);
    if (recorded.entries.empty() || recorded.entries.size() > names.size()) return software_inconsistency_into();
    const std::filesystem::path executable = std::filesystem::path(state.prefix_path) / state.record.version /
                                             state.record.receipt.member;
    std::size_t slot = 0;
    for (const RemovalEntry& entry : recorded.entries) {
        while (slot < names.size() && names[slot] != entry.name) ++slot;
        if (slot == names.size() || check_snapshot_stamp(EXPOSURE_SLOT_BOUNDS[slot], slot, entry.stamp)) {
            return software_inconsistency_into();
        }
        if (entry.stamp.link &&
            std::filesystem::path(entry.stamp.content).lexically_normal() != executable.lexically_normal()) {
            return software_inconsistency_into();
        }
        ++slot;
    }
    VSS_TRY(sys::UniqueFd bin, check_recorded_exposure(state.prefix_path, recorded, true));
    return ExposureRemoval{state.prefix_path, &recorded, std::move(bin)};
}

// Each name still holding its recorded stamp is unlinked beneath `bin`, which is flushed
// before the next; a name already gone is skipped, and `bin` flushed all the same, since the
// run that removed it may have ended before its flush.
Result<void> remove_recorded_exposure(ExposureRemoval removal) {
    VSS_TRY(removal.bin, check_recorded_exposure(removal.prefix_path, *removal.recorded, true));
    bool gone_before = false;
    for (const RemovalEntry& entry : removal.recorded->entries) {
        VSS_TRY(std::optional<Stamp> now, observe_bin_entry(removal.bin.get(), entry.name, entry.stamp.length));
        if (!now) {
            gone_before = true;
            continue;
        }
        if (*now != entry.stamp) return software_inconsistency_into();
        VSS_TRY_VOID(step_result(step_on("cannot remove", removal.bin.get(), entry.name),
                                 sys::unlinkat(removal.bin.get(), entry.name, 0)));
        VSS_TRY_VOID(fsync_directory(removal.bin.get()));
        gone_before = false;
    }
    if (gone_before) VSS_TRY_VOID(fsync_directory(removal.bin.get()));
    return {};
}

// The receipt's tree (by its identity) holding nothing the receipt does not record exactly;
// recorded entries that are gone are allowed.
Result<void> check_removable_tree(const Receipt& receipt, int tree_fd) {
    VSS_TRY(Identity tree, read_fd_identity(tree_fd));
    if (tree != receipt.tree_identity) return software_inconsistency_into();
    VSS_TRY_VOID(compare_stage_tree(tree_fd, receipt.entries));
    return {};
}

Result<std::optional<Receipt>> current_receipt(const RemovalState& state) {
    return read_software_record(state.prefix.get(), state.record.command, state.record.version);
}

// The records live in the metadata directory, which the store flushes itself; the prefix
// directory needs a flush only for a change made in it since its last one.
Result<void> flush_prefix(RemovalState& state) {
    if (!state.prefix_unflushed) return {};
    VSS_TRY_VOID(fsync_directory(state.prefix.get()));
    state.prefix_unflushed = false;
    return {};
}

// A change in the prefix that an earlier run made, which may have ended before its flush.
Result<void> flush_earlier_change(RemovalState& state) {
    state.prefix_unflushed = true;
    return flush_prefix(state);
}

Result<void> set_phase(RemovalState& state, RemovalPhase phase) {
    state.record.phase = phase;
    return encode_removal_record(state);
}

// Phase prepared: the version tree goes to its quarantine name, once, after it was proved
// to be the receipt's tree holding nothing but what the receipt records (what is gone from
// it is no loss); a rename already done before a crash is proved the same way and flushed.
Result<void> quarantine_version_tree(RemovalState& state) {
    const int prefix = state.prefix.get();
    const Receipt& receipt = state.record.receipt;
    VSS_TRY(std::optional<sys::UniqueFd> tree, open_child_directory(prefix, state.record.version));
    VSS_TRY(std::optional<sys::UniqueFd> quarantine, open_child_directory(prefix, state.record.quarantine));
    if (tree.has_value() == quarantine.has_value()) return software_inconsistency_into();
    if (tree) {
        VSS_TRY_VOID(check_removable_tree(receipt, tree->get()));
        tree.reset();
        VSS_TRY_VOID(step_result(rename_step(prefix, state.record.version, state.record.quarantine),
                                 sys::renameat(prefix, state.record.version, prefix, state.record.quarantine)));
        state.prefix_unflushed = true;
        VSS_TRY(quarantine, open_child_directory(prefix, state.record.quarantine));
        if (!quarantine) return software_inconsistency_into();
        VSS_TRY_VOID(check_removable_tree(receipt, quarantine->get()));
        VSS_TRY_VOID(flush_prefix(state));
    } else {
        VSS_TRY_VOID(check_removable_tree(receipt, quarantine->get()));
        VSS_TRY_VOID(flush_earlier_change(state));
    }
    return set_phase(state, RemovalPhase::quarantined);
}

// Phases quarantined and cleaned: the quarantine emptied and removed, then the exposure,
// then (without an operation) "cleaned" recorded; a quarantine already gone in phase
// cleaned leaves nothing to do.
Result<void> clean_quarantine(RemovalState& state) {
    const int prefix = state.prefix.get();
    const Receipt& receipt = state.record.receipt;
    {
        VSS_TRY(std::optional<sys::UniqueFd> tree, open_child_directory(prefix, state.record.version));
        if (tree) return software_inconsistency_into();
    }
    VSS_TRY(std::optional<sys::UniqueFd> quarantine, open_child_directory(prefix, state.record.quarantine));
    if (quarantine) {
        VSS_TRY(Identity identity, read_fd_identity(quarantine->get()));
        if (identity != receipt.tree_identity || state.record.phase != RemovalPhase::quarantined) {
            return software_inconsistency_into();
        }
    } else if (state.record.phase == RemovalPhase::cleaned) {
        return {};
    } else {
        VSS_TRY_VOID(flush_earlier_change(state));
    }
    std::optional<ExposureRemoval> exposure;
    if (state.record.exposure) {
        VSS_TRY(exposure, prepare_exposure_removal(state));
    }
    if (quarantine) {
        VSS_TRY_VOID(remove_prefix_entries(quarantine->get(), receipt.entries));
        quarantine.reset();
        VSS_TRY_VOID(check_removal_prefix(state));
        VSS_TRY_VOID(remove_child_directory(prefix, state.record.quarantine, receipt.tree_identity));
        state.prefix_unflushed = true;
        VSS_TRY_VOID(flush_prefix(state));
    }
    if (exposure) VSS_TRY_VOID(remove_recorded_exposure(std::move(*exposure)));
    // An owned removal ends in one transaction that deletes this record: "cleaned" would
    // be replaced at once, and a crash before that transaction resumes from "quarantined",
    // which finds the quarantine gone and the exposure removed and goes on to the end.
    if (state.record.operation) return {};
    return set_phase(state, RemovalPhase::cleaned);
}

// The key of the receipt to delete: none when it is gone already; only while it is still
// the recorded one.
Result<std::optional<SoftwareRecordKey>> removed_receipt_key(const RemovalState& state) {
    VSS_TRY(std::optional<Receipt> receipt, current_receipt(state));
    if (!receipt) return std::optional<SoftwareRecordKey>();
    if (!same_receipt(*receipt, state.record.receipt)) return software_inconsistency_into();
    VSS_TRY(SoftwareRecordKey key, validated_record_name(state.record.command, state.record.version));
    return std::optional<SoftwareRecordKey>(std::move(key));
}

// The receipt, the removal record and, for an owned removal, the operation's outcome. The
// owned removal changes all three in one transaction; without an operation the receipt
// goes first and the record after it.
Result<void> finish_removal(RemovalState& state) {
    VSS_TRY(std::optional<SoftwareRecordKey> receipt, removed_receipt_key(state));
    if (state.record.operation) {
        VSS_TRY_VOID(check_removal_prefix(state));
        VSS_TRY_VOID(complete_software_operation(state.prefix.get(), *state.record.operation, state.key,
                                                 OutcomeRemoved{true}, receipt));
        return flush_prefix(state);
    }
    if (receipt) {
        VSS_TRY_VOID(delete_software_record(state.prefix.get(), *receipt));
        VSS_TRY_VOID(flush_prefix(state));
    }
    VSS_TRY_VOID(check_removal_prefix(state));
    VSS_TRY_VOID(delete_software_record(state.prefix.get(), state.key));
    return flush_prefix(state);
}

}  // namespace

Result<void> check_removal_prefix(const RemovalState& state) {
    return reopen_prefix_checked(state.prefix_path, state.record.root_identity, state.prefix.get(),
                                 state.record.operation);
}

Result<void> encode_removal_record(const RemovalState& state) {
    VSS_TRY_VOID(check_removal_prefix(state));
    return put_software_record(state.prefix.get(), state.key, encode_software_removal(state.record));
}

namespace {

// An exposure some of whose names are gone (or whose executable is): the names still there,
// each as the records give it for `version`, which are all the removal takes away. None
// when the records hold no such exposure of `version`; a name there that is not as recorded
// is the user's, and refuses the removal (`refusal`).
Result<std::optional<std::vector<RemovalEntry>>> exposure_names_left(const std::string& prefix_path, int prefix_fd,
                                                                     int bin_fd, std::string_view command,
                                                                     std::string_view version, ProviderError refusal) {
    using Answer = std::optional<std::vector<RemovalEntry>>;
    VSS_TRY(std::optional<RecordedExposure> recorded, recorded_exposure(prefix_path, prefix_fd, bin_fd, command));
    if (!recorded) return std::unexpected(std::move(refusal));
    // Another version's exposure is left in place.
    if (recorded->version != version) return Answer();
    const auto names = exposure_file_names(command);
    std::vector<RemovalEntry> left;
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        if (!recorded->present[slot]) continue;
        if (!recorded->as_recorded[slot]) return std::unexpected(std::move(refusal));
        VSS_TRY(std::optional<Stamp> stamp, observe_bin_entry(bin_fd, names[slot], EXPOSURE_SLOT_BOUNDS[slot]));
        if (!stamp) return software_inconsistency_into();
        left.push_back(RemovalEntry{names[slot], std::move(*stamp)});
    }
    if (left.empty()) return Answer();
    return Answer(std::move(left));
}

}  // namespace

Result<std::optional<RemovalSnapshot>> capture_removal_exposure(const std::string& prefix_path,
                                                                std::string_view command, std::string_view version) {
    using Answer = std::optional<RemovalSnapshot>;
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY(std::optional<sys::UniqueFd> bin, open_child_directory(prefix.get(), "bin"));
    if (!bin) return Answer();
    RemovalSnapshot snapshot;
    auto exposed = verify_installed_version(prefix_path, prefix.get(), bin->get(), command);
    if (exposed) {
        // Another version's exposure is left in place.
        if (!*exposed || (*exposed)->version != version) return Answer();
        VSS_TRY(std::optional<Receipt> receipt, read_software_record(prefix.get(), command, version));
        if (!receipt || (*exposed)->manifest.executable != std::string(version) + "/" + receipt->member) {
            return software_inconsistency_into();
        }
        for (SnapshotEntry& entry : (*exposed)->records) {
            if (!entry.stamp) return software_inconsistency_into();
            snapshot.entries.push_back(RemovalEntry{std::move(entry.name), std::move(*entry.stamp)});
        }
    } else {
        VSS_TRY(std::optional<std::vector<RemovalEntry>> left,
                exposure_names_left(prefix_path, prefix.get(), bin->get(), command, version,
                                    std::move(exposed).error()));
        if (!left) return Answer();
        snapshot.entries = std::move(*left);
    }
    VSS_TRY(snapshot.root_identity, read_fd_identity(prefix.get()));
    VSS_TRY(snapshot.bin_identity, read_fd_identity(bin->get()));
    VSS_TRY_VOID(check_recorded_exposure(prefix_path, snapshot, false));
    return Answer(std::move(snapshot));
}

Result<std::optional<RemovalState>> begin_software_removal(const std::string& prefix_path, std::string_view command,
                                                           std::string_view version,
                                                           const std::optional<OperationReference>& operation) {
    using Answer = std::optional<RemovalState>;
    VSS_TRY_VOID(refuse_pending_software_operation(command, prefix_path, operation));
    VSS_TRY(SoftwareRecordKey receipt_key, validated_record_name(command, version));
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    // A tree that is gone leaves its receipt and what is left of its exposure to take away:
    // the removal starts where the tree is already off (quarantined, its quarantine never
    // made).
    bool tree_gone = false;
    VSS_TRY(std::optional<Receipt> receipt, [&]() -> Result<std::optional<Receipt>> {
        VSS_TRY(std::optional<sys::UniqueFd> tree, open_child_directory(prefix.get(), receipt_key.version));
        VSS_TRY(std::optional<Receipt> found, read_software_record(prefix.get(), command, version));
        if (!tree) {
            VSS_TRY(ChildKind kind, child_kind(prefix.get(), receipt_key.version));
            tree_gone = found && kind == ChildKind::absent;
            return tree_gone ? found : std::optional<Receipt>();
        }
        if (!found) return std::unexpected(missing_receipt_error());
        VSS_TRY_VOID(check_removable_tree(*found, tree->get()));
        return found;
    }());
    if (!receipt) return Answer();
    VSS_TRY(std::optional<RemovalSnapshot> exposure, capture_removal_exposure(prefix_path, command, version));
    VSS_TRY(std::string token, unique_temporary_token());
    VSS_TRY(Identity root, read_fd_identity(prefix.get()));

    RemovalState state;
    state.record.schema_version = REMOVAL_SCHEMA_VERSION;
    state.record.command = std::string(command);
    state.record.version = std::string(version);
    state.record.quarantine = std::string(REMOVAL_QUARANTINE_PREFIX) + std::string(command) + "-" + token;
    state.record.root_identity = root;
    state.record.receipt = std::move(*receipt);
    state.record.exposure = std::move(exposure);
    state.record.phase = tree_gone ? RemovalPhase::quarantined : RemovalPhase::prepared;
    state.record.operation = operation;
    state.prefix_path = prefix_path;
    state.key = removal_record_key(command);
    state.prefix = std::move(prefix);
    VSS_TRY_VOID(encode_removal_record(state));
    return Answer(std::move(state));
}

Result<std::optional<RemovalState>> load_software_removal(const std::string& prefix_path, std::string_view command) {
    using Answer = std::optional<RemovalState>;
    if (!is_plain_name(command)) return software_inconsistency_into();
    VSS_TRY(std::optional<sys::UniqueFd> prefix, open_prefix_for_check(prefix_path));
    if (!prefix) return Answer();
    const SoftwareRecordKey key = removal_record_key(command);
    VSS_TRY(std::optional<std::string> payload, fetch_software_record(prefix->get(), key));
    if (!payload) return Answer();
    VSS_TRY(SoftwareRemovalRecord record, decode_software_removal(*payload));
    VSS_TRY_VOID(check_removal_record(record, command));
    auto root = read_fd_identity(prefix->get());
    if (!root) return std::unexpected(root.error());
    if (*root != record.root_identity) return software_inconsistency_into();
    VSS_TRY_VOID(check_receipt(record.receipt, prefix->get(), command, record.version));
    if (record.operation) VSS_TRY_VOID(check_operation_reference(*record.operation));

    RemovalState state;
    state.record = std::move(record);
    state.prefix_path = prefix_path;
    state.key = key;
    state.prefix = std::move(*prefix);
    return Answer(std::move(state));
}

Result<void> continue_software_removal(RemovalState state) {
    VSS_TRY_VOID(check_removal_prefix(state));
    VSS_TRY(std::optional<Receipt> receipt, current_receipt(state));
    if (!receipt) {
        if (state.record.phase != RemovalPhase::cleaned) return software_inconsistency_into();
    } else if (!same_receipt(*receipt, state.record.receipt)) {
        return software_inconsistency_into();
    }
    if (state.record.phase == RemovalPhase::prepared) VSS_TRY_VOID(quarantine_version_tree(state));
    VSS_TRY_VOID(clean_quarantine(state));
    return finish_removal(state);
}

}  // namespace vss::core::software
