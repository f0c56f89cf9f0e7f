#pragma once
// The backup slot a restore reads: the one named, or the newest completed one.

#include <optional>
#include <string>

#include "core/backup/slot_record.hpp"
#include "core/error/wire_refusal.hpp"

namespace vss::engine {

struct SelectedSlot {
    std::string name;       // the slot's name, its backup reference
    std::string directory;  // the slot directory its record was read from
    core::SlotRecord record;
};

// With a reference: it must be a slot name (validate_slot_name, converted) and a completed
// slot of the pool, else "{} is not a completed backup of this target"; without one, the
// completed slot with the highest number, whatever its hold, that no DISCARDED marker
// sets aside, else "this target has no
// backup to restore" (both provider_unavailable). Listing failures are converted; a
// record that cannot be read is refused as a change refuses it
// (core::list_completed_slots_for_change), since the restore prunes the pool too.
core::WireResult<SelectedSlot> select_backup_for_restore(const core::BackupPool& pool,
                                                         const std::optional<std::string>& backup_ref);

// "a restore effect is required to plan a restore" (provider_unavailable).
core::WireRefusal restore_effect_required_error();

}  // namespace vss::engine
