#pragma once
// The completion record of a backup slot, `slot.json`, written last by the capture that
// filled the slot: a slot directory without it is an incomplete capture. It names the
// slot, the operation that captured it, the target identity and setup it was captured
// from and, when present, the inventory of a native payload, the paths the provider had
// recorded writing and the provider state that was in place.
//
// File form: canonical JSON (sorted keys, no whitespace, no final newline). The seven
// always-written members come first in the record; native_snapshot,
// previous_written_paths, previous_provider_state, written_fields and created_paths are
// written only when present.
// The record is written once, by a durable rename, so a reader sees no record or a whole
// one; it is removed only by pruning, and never repaired.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/backup_layout.hpp"
#include "core/error/provider_error.hpp"
#include "core/fs/native_snapshot.hpp"
#include "core/json/value.hpp"
#include "core/state/provider_state.hpp"

namespace vss::core {

struct SlotRecord {
    // 2 when the record holds a native snapshot, 1 when it does not.
    std::uint32_t schema_version = 1;
    std::string backup_ref;  // the slot's own name
    std::string operation;
    std::string operation_id;
    std::string target_identity_digest;
    std::optional<std::string> setup_id;
    std::optional<std::string> setup_definition_digest;
    std::optional<NativeSnapshot> native_snapshot;
    std::optional<std::vector<std::string>> previous_written_paths;
    std::optional<ProviderState> previous_provider_state;
    // The written-fields ledger as it stood at the capture (path to the member names
    // written there; empty when there was none), put back together with the payload so
    // that the ledger never names members the restored files do not hold. Missing in a
    // record whose capture did not save it.
    std::optional<std::map<std::string, std::vector<std::string>>> written_fields;
    // The paths the operation was going to create: files, and the directories on the way
    // to them, that did not exist at the capture and so are not in the payload. Undoing an
    // interrupted apply removes them. Missing in a record whose capture did not say.
    std::optional<std::vector<std::string>> created_paths;

    friend bool operator==(const SlotRecord&, const SlotRecord&) = default;
};

// The record's JSON object, members in declared order: the seven always-written ones
// (setup_id and setup_definition_digest as null when absent), then each present optional
// member. "cannot encode the backup record" (state_unavailable, the failure as source)
// when the embedded provider state cannot be encoded or a text is not valid UTF-8.
Result<json::Value> slot_record_to_json(const SlotRecord& record);

// Writes `slot_dir`/slot.json durably with the canonical form of the record and hands the
// record back. Failures of the canonical writer and the durable replacement are returned
// unchanged. A failed write leaves the slot without a record, that is incomplete. The
// pool is pruned by the change once it has succeeded (prune_backup_pool), not here.
Result<SlotRecord> write_backup_record(const std::string& slot_dir, SlotRecord record);

// The decoded and checked record of `slot_dir`, or none when it holds no slot.json.
// Failures, stopping at the first:
//   slot.json cannot be read (not a regular file, over 64 MiB, any other failure)
//                                   -> "cannot read {}" (state_unavailable, read failure as source)
//   the bytes do not decode         -> "{} does not parse as a backup record" (state_unavailable,
//                                      the decoding failure as source); among them a repeated
//                                      member at any level, a missing required member, a wrong
//                                      type, a backup_ref that is not a slot name, nesting 128 deep
//   schema 2 without a snapshot, 1 with one, any other schema
//                                   -> "backup schema {} does not match a supported recovery record"
//                                      (state_unavailable)
//   a recorded path or the embedded state's backup_ref breaks its rule: previous_written_paths,
//   then the embedded state's names, then the snapshot's roots, excluded and entries, then
//   created_paths
//                                   -> the rule's own failure (integrity_mismatch)
// Members of other names are skipped; an optional member may be missing or null. The
// embedded provider state may carry any state_schema.
Result<std::optional<SlotRecord>> read_backup_record(const std::string& slot_dir);

// Checks the slot `backup_ref` (already a valid slot name) of the pool before anything
// is restored from it and returns the path of its payload directory. Failures
// (integrity_mismatch unless noted): "backup {} is absent or incomplete" (no status for
// slot.json, links followed), the reader's failures unchanged, "backup completion record
// is absent" (it vanished meanwhile), "backup reference does not match its slot" (the
// record names another slot), and for a native slot the failure of verifying the payload
// against its snapshot.
Result<std::string> open_backup_slot(const std::string& pool_dir, const std::string& backup_ref);

// open_backup_slot, also handing back the record it checked, for a reader that needs that
// one slot and must not depend on the records of the others.
struct OpenedBackupSlot {
    std::string payload;
    SlotRecord record;
};
Result<OpenedBackupSlot> open_backup_slot_record(const std::string& pool_dir, const std::string& backup_ref);

}  // namespace vss::core
