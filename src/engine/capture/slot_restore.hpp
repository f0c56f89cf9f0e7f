#pragma once
// Laying a backup slot back onto its target, as a restore and the recovery of an
// interrupted apply do, and the digest that doing so is expected to leave. Runs under the
// target lock.

#include <optional>
#include <string>
#include <vector>

#include "core/backup/slot_record.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "engine/capture/tree_laying.hpp"

namespace vss::engine {

// Puts the slot back: a native slot by making the target's native members exactly the
// snapshot's (apply_native_snapshot), a plain one by withdrawing the recorded paths and
// laying the payload (lay_tree_onto_target, not key-level); then the written-fields ledger
// the slot saved (an empty one deletes the ledger; a slot that saved none leaves it).
// Returns the paths laid for a plain slot, the slot's previous written paths for a native
// one. Runtime entries of the harness are never laid back. The first failure ends it.
// `in_the_way` says what a plain slot's lay does with an entry of the user's of another
// kind where it lays a directory (tree_laying.hpp).
core::WireResult<std::vector<std::string>> lay_backup_slot_onto_target(
    const std::string& target, std::optional<core::TargetScope> scope, const core::SlotRecord& record,
    const std::string& payload, EntryInTheWay in_the_way = EntryInTheWay::refused);

// The files a plain slot's payload holds, by their target paths, sorted by bytes: each
// top-level entry that is not a directory, and every entry that is not a directory below
// the ones that are (links listed, never followed). Failures: "cannot list backup payload
// {}", "cannot read an entry of backup payload {}", "a backup payload entry has an
// unrepresentable name" (provider_unavailable).
core::WireResult<std::vector<std::string>> list_payload_files(const std::string& payload);

// The target identity digest a restore from the slot is expected to leave: the tree digest
// of the payload over the files it would lay (plain), or over the slot's previous written
// paths (native; below the payload's leaf directory when the snapshot's base is the
// target's parent), leaving out the provider state file and the runtime entries.
// Failures: "cannot list backup payload {}", "cannot read an entry of backup payload {}",
// "a backup payload entry has an unrepresentable name" (provider_unavailable), "the native
// target has no leaf directory" (unsupported_native_surface), and the tree digest's.
core::WireResult<std::string> digest_restore_target(const std::string& payload, const core::SlotRecord& record,
                                                    const std::string& target);

}  // namespace vss::engine
