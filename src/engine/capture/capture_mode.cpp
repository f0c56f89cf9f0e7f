/*
 * Decides whether a plan carries a native capture binding and fills it in. A named mode is first
 * checked against the operation; a restore then selects and opens its slot to obtain any saved
 * snapshot. With neither a mode nor a snapshot the answer is none. Otherwise the target's present
 * coverage is captured, compared with the saved surface if there is one, and digested into the
 * binding.
 */
#include "engine/capture/capture_mode.hpp"

#include "core/backup/slot_record.hpp"
#include "engine/capture/native_coverage.hpp"
#include "engine/state/restore_slot.hpp"

namespace vss::engine {

namespace {

using protocol::OperationKind;

// A restore is not among these, so naming a mode for one is refused; its binding comes from the
// native snapshot in its slot's record instead.
bool takes_native_capture(OperationKind operation) {
    switch (operation) {
        case OperationKind::install:
        case OperationKind::replace:
        case OperationKind::backup:
        case OperationKind::remove:
        case OperationKind::reset: return true;
        default: return false;
    }
}

protocol::NativeBaseRoot plan_base_root(core::SnapshotBaseRoot base_root) {
    return base_root == core::SnapshotBaseRoot::parent ? protocol::NativeBaseRoot::parent
                                                       : protocol::NativeBaseRoot::target;
}

}  // namespace

core::WireResult<std::optional<protocol::NativeCapture>> check_capture_mode(
    const std::string& target, std::optional<core::TargetScope> scope, OperationKind operation,
    const std::optional<std::string>& capture_mode, const std::optional<std::string>& backup_ref,
    const core::BackupPool& pool) {
    if (capture_mode && (*capture_mode != COMPLETE_NATIVE_CAPTURE_MODE || !takes_native_capture(operation))) {
        return core::refuse(core::ProviderErrorCode::unsupported_operation,
                            "capture-mode complete_native is supported only for native configuration mutations");
    }
    std::optional<core::NativeSnapshot> saved;
    if (operation == OperationKind::restore) {
        VSS_TRY(SelectedSlot slot, select_backup_for_restore(pool, backup_ref));
        // The opened slot is not kept: the call makes a slot that cannot be opened fail here,
        // before any coverage is captured.
        VSS_TRY_VOID(core::to_wire(core::open_backup_slot(pool.path, slot.name)));
        saved = std::move(slot.record.native_snapshot);
    }
    if (!capture_mode && !saved) return std::nullopt;
    VSS_TRY(CapturedCoverage current, capture_native_coverage(target, scope));
    const core::NativeSnapshot& now = current.snapshot;
    // Base root, roots and exclusions must agree, but the digests are not compared: content that
    // differs from the saved snapshot is no reason to refuse a restore.
    if (saved && (saved->base_root != now.base_root || saved->roots != now.roots || saved->excluded != now.excluded)) {
        return core::refuse(core::ProviderErrorCode::unsupported_native_surface,
                            "the saved native surface differs from this provider's declared coverage");
    }
    protocol::NativeCapture binding;
    binding.base_root = plan_base_root(now.base_root);
    binding.roots = now.roots;
    binding.excluded = now.excluded;
    VSS_TRY(binding.current_digest, core::to_wire(core::native_snapshot_digest(now)));
    if (saved) {
        VSS_TRY(binding.restore_digest, core::to_wire(core::native_snapshot_digest(*saved)));
    }
    return binding;
}

core::WireRefusal invalid_native_capture_error(std::string_view) {
    return core::WireRefusal::refusal(core::ProviderErrorCode::stale, "invalid native capture binding");
}

}  // namespace vss::engine
