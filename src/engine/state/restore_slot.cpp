/*
 * Chooses the backup slot a restore reads by going through the completed slots of the pool and
 * returning the first acceptable one. The choice of the newest therefore rests on the order in
 * which the listing hands the slots over.
 */
#include "engine/state/restore_slot.hpp"

#include "core/backup/backup_pool.hpp"
#include "core/fs/path.hpp"
#include "core/state/slot_name.hpp"

namespace vss::engine {

core::WireResult<SelectedSlot> select_backup_for_restore(const core::BackupPool& pool,
                                                         const std::optional<std::string>& backup_ref) {
    // Checked before the pool is listed, so a malformed reference is refused as a bad name and not
    // as a missing backup.
    if (backup_ref) VSS_TRY_VOID(core::to_wire(core::validate_slot_name(*backup_ref)));
    VSS_TRY(std::vector<core::CompletedSlot> completed, core::to_wire(core::list_completed_slots_for_change(pool.path)));
    for (core::CompletedSlot& slot : completed) {
        std::string name = core::file_name(slot.directory).value_or("");
        // A capture a refused change could not take away is laid back only when named.
        bool chosen = backup_ref && name == *backup_ref;
        // The marker is looked up only when no slot was named, and only until one is accepted:
        // with slot 5 discarded and slot 4 not, 4 is returned and older slots are never asked
        // about.
        if (!backup_ref) {
            VSS_TRY(bool discarded, core::to_wire(core::is_discarded_slot(slot.directory)));
            chosen = !discarded;
        }
        if (chosen) {
            return SelectedSlot{std::move(name), std::move(slot.directory), std::move(slot.record)};
        }
    }
    if (backup_ref) {
        return core::refuse(core::ProviderErrorCode::provider_unavailable,
                            *backup_ref + " is not a completed backup of this target");
    }
    return core::refuse(core::ProviderErrorCode::provider_unavailable, "this target has no backup to restore");
}

core::WireRefusal restore_effect_required_error() {
    return core::WireRefusal::refusal(core::ProviderErrorCode::provider_unavailable,
                                      "a restore effect is required to plan a restore");
}

}  // namespace vss::engine
