#pragma once
// The apply engine: the one write path for a target. `apply-operation` and the
// maintenance driver both hand it an approved plan reduced to an ApplyOperation.
//
// perform(target, operation), in this order, the first failure being the answer:
//   1. make the resolved target's state directory and backup pool where absent;
//   2. take target.lock (never waited for) and write "vesk-setup-system <operation id>"
//      into it;
//   3. measure the target again under the lock and refuse anything the plan was bound to
//      that moved (its identity digest, the native binding), and refuse while recovery
//      is owed;
//   4. capture what the action may touch into a new backup slot;
//   5. publish the journal "prepared", carry out the action, record the new provider
//      state, mark the journal "committed" and clear it;
//   6. answer with the result object.
// Refusals raised after step 3 has measured the target end with "no effect was made".
// Nothing written before the journal is published changes the target. A step of 5 that
// fails (a file the system does not let it write, a directory it may not change) is undone
// at once from the slot, as recovery undoes it, and the journal cleared: the target is as
// it was, and the refusal is that step's, so the same request goes through once its cause
// is mended. Only where the undoing fails too does the journal stay for recovery, which
// the refusal then says; an interrupted process leaves it for recovery as ever. A capture
// that fails takes its unfinished slot away again, and so does a change refused after its
// capture once the target is as it was (a journal left for recovery keeps its slot). The
// pool is pruned once the change has succeeded, never for a change that was refused. The
// lock is released on every way out; its annotation stays.
//
// Each change also records what it left at its written paths and beside them
// (applied_record.hpp), for a later command to tell what changed since.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup_pool.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/value.hpp"
#include "core/state/provider_state.hpp"
#include "engine/apply/applied.hpp"
#include "engine/apply/apply_action.hpp"
#include "engine/state/target_state_dir.hpp"
#include "engine/state/terminal_way_out.hpp"
#include "protocol/plan/operation_kind.hpp"

namespace vss::engine {

// What a person at the terminal is told of a change besides its result object; asked for
// by passing it to perform.
struct ChangeNotes {
    // The target already holds what the change would leave (a removal with nothing
    // recorded; a tree copy or a restore whose every file, record and ledger would stay as
    // they are): nothing was captured, written or recorded.
    bool unchanged = false;
    // The slot a restore reads (or would have read).
    std::optional<std::string> restored_from;
    // The slots the pool no longer keeps since this change's capture joined it, newest
    // first.
    std::vector<core::PrunedSlot> dropped;
    // The paths whose bytes the change replaced or removed though they were not what this
    // provider last wrote there (a file of the user's, or one edited since), sorted; the
    // change's slot keeps them.
    std::vector<std::string> users_files;
};

struct ApplyOperation {
    std::string operation_id;            // the plan's operation_id
    std::string plan_digest;             // the approved plan digest
    std::string expected_target_digest;  // the plan's expected_target_digest
    Applied applied;                     // the setup the new provider state records
    core::json::Value plan;              // the approved plan artifact itself
    PlannedAction action;
    std::optional<core::TargetScope> target_scope;
    protocol::OperationKind operation = protocol::OperationKind::install;
    // Set for a person at the terminal: the refusals that send them to a protocol request
    // name its command line.
    std::optional<TerminalCaller> terminal;
};

// The result object, members in this order: state ("verified"), operation (wire name),
// plan_digest, expected_target_digest (as measured under the lock), target_identity_digest
// (after the action), backup_ref (the slot this apply captured), setup_id (or null).
//
// Refusals of its own: "cannot annotate {}" (the lock path; state_unavailable), "the
// target changed after the lock was taken; no effect was made", "complete native state
// changed after planning; no effect was made", "native state changed before capture; no
// target effect was made" (stale); everything else is the service's refusal.
//
// A restore resolves the slot it reads (the one named, else the newest completed one)
// before anything is captured, so it never reads the slot this apply captures, and holds
// it ("restore operation {id}") until the apply is over so that the capture's pruning
// cannot take it; a hold it placed is released at the end, and a failure of that release
// does not change the answer. Every path the new provider state will record passes the
// durable-path rule before it is written, else the apply stops and is undone. `target` is
// the command's one resolution of its --target text.
core::WireResult<core::json::Value> perform(const core::CanonicalTarget& target, const ApplyOperation& operation);

// perform from step 2's annotation on, for a caller that made the state directory and took
// the lock itself (the maintenance driver, which plans under it); the lock is the caller's
// to release. With `notes`, a removal, tree copy or restore that would leave the target as
// it is is answered without a capture (backup_ref null, the identity unchanged), and
// `notes` says what else the person is told.
core::WireResult<core::json::Value> perform_locked(const LockedTargetStateDir& locked, const ApplyOperation& operation,
                                                   ChangeNotes* notes = nullptr);

// The provider state an apply leaves (all 26 members; backup_ref absent):
// previous_verified_identity is the identity recorded by the state in place before, when
// there is one of the current schema. Refusals: "the plan artifact has no operation_id",
// the provider facts' and the projection profile's, a read failure of the state in place.
core::WireResult<core::ProviderState> record_applied_state(const core::HarnessDescriptor& descriptor,
                                                           const core::CanonicalTarget& target,
                                                           const core::json::Value& plan,
                                                           const std::string& plan_digest,
                                                           std::optional<core::TargetScope> scope,
                                                           const std::string& precondition_digest,
                                                           const std::string& identity_digest, const Applied& applied);

// record_applied_state with the backup reference set, written by durable replacement.
core::WireResult<void> record_applied_operation(const core::CanonicalTarget& target, const ApplyOperation& operation,
                                                const std::string& precondition_digest,
                                                const std::string& identity_digest, const std::string& backup_ref,
                                                const Applied& applied);

}  // namespace vss::engine
