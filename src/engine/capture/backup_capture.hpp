#pragma once
// Capturing what an apply may touch into a new backup slot of the target's pool, before
// anything in the target changes. Runs under the target lock, inside an apply.
//
// A plain slot's `payload` holds a copy of every capture path that exists; a native slot's
// holds the members of a native snapshot and is held from the start ("preserved native
// setup"), so retention never removes it. Either way the slot's record saves the
// written-fields ledger as it stands, so that laying the slot back can put it back too.
// The payload is complete and flushed before `slot.json` is written; until then the slot
// is incomplete, which blocks planning until recovery moves it aside.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backup/backup_layout.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/native_snapshot.hpp"
#include "core/state/provider_state.hpp"
#include "engine/capture/capture_steps.hpp"

namespace vss::engine {

inline constexpr std::string_view NATIVE_HOLD_REASON = "preserved native setup";

// The hold reason of a slot that keeps bytes of the user's which the change `operation`
// replaced or removed: pruning would otherwise take the only copy of them.
std::string users_bytes_hold_reason(std::string_view operation);

// The fields of a new slot's record that come from the operation and the target.
struct SlotOrigin {
    std::string operation;               // the operation's wire name
    std::string operation_id;
    std::string target_identity_digest;  // measured before the operation
    PriorSetupSummary prior;
    std::optional<core::ProviderState> provider_state;  // the state file as it stood, when present
    // The files the operation will create (absent from the target now); none when the
    // caller does not say.
    std::optional<std::vector<std::string>> created_paths;
    // Held from the start with this reason (written before the record, so that no pruning
    // ever sees the slot unheld); none for a slot retention may take.
    std::optional<std::string> hold_reason;
};

// Captures the paths into a new plain slot and returns its name, the backup reference.
// Failures: "cannot create backup slot {}" (the slot directory), those of the ledger read,
// of the copy (PayloadCapture), of the hold marker and of the record's write, converted.
core::WireResult<std::string> capture_backup_slot(const core::BackupPool& pool, const std::string& target,
                                                  const std::vector<std::string>& paths, const SlotOrigin& origin);

// Copies the snapshot's members from the target into a new native slot (the target must
// still match the snapshot), holds it and records it; returns its name. Failures: "cannot
// create native backup payload", "native snapshot inventory does not match", and those of
// the copy, the hold marker and the record, converted.
core::WireResult<std::string> create_native_backup_payload(const core::BackupPool& pool, const std::string& target,
                                                           const core::NativeSnapshot& snapshot,
                                                           const SlotOrigin& origin);

// Holds the slot a restore reads with the reason "restore operation {}" (the operation id)
// before anything is laid back; returns the reference and whether this call placed the
// hold (false when the slot was held already). Failures converted.
core::WireResult<std::pair<std::string, bool>> hold_restore_slot(const core::BackupPool& pool,
                                                                 const std::string& operation_id,
                                                                 const std::string& backup_ref);

}  // namespace vss::engine
