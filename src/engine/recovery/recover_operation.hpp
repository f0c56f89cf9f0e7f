#pragma once
// recover-operation: resolves what an interrupted apply left in one target, under the
// target lock, so that planning may resume.
//
//   no journal            incomplete backup captures are moved into the pool's
//                         quarantine (never deleted); a forward configuration
//                         transaction of an operation the forward store holds open is
//                         refused (recovery_required), since only applying or cancelling
//                         that forward plan resolves it; one that no open operation owns
//                         is removed (core/forward/unowned_stage.hpp)
//   journal "prepared"    naming no backup: a forward configuration's, refused the same
//                         way, naming its operation, while an operation is open; with
//                         none open, it is removed with the transaction directory
//   journal "committed"   the recorded result is checked against the target and the
//                         journal cleared
//   journal "prepared"    the target is laid back from the slot the journal names (its
//                         native snapshot or its payload, the files and directories the
//                         interrupted action created withdrawn, the written-fields
//                         ledger and the provider state as they were), and the journal
//                         cleared. Of what stands where the action created something, only
//                         what it makes there is withdrawn (a regular file, an empty
//                         directory): anything else is the user's, made while the action
//                         ran, and stays; nothing is reached through a link
//
// After any refusal with a journal the journal stays published, so the command can be
// run again; what was laid back before the refusal stays laid back. A slot is never
// deleted here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/value.hpp"
#include "core/state/journal.hpp"
#include "core/sys/sys.hpp"
#include "engine/state/target_state_dir.hpp"

namespace vss::engine {

// The answer object (members in this order):
//   no journal   state "verified", recovered (whether captures were moved), detail
//   a forward transaction or journal no open operation owns, removed: state "verified",
//                recovered true, detail "no forward configuration operation is open, so
//                what one left in the state directory was removed; the target was not
//                changed" (and "; incomplete captures were retained in the backup
//                archive" when captures were moved)
//   committed    state, recovered true, phase, target_digest, target_identity_digest
//   prepared     state, recovered true, phase, restored_from (the slot), target_digest,
//                target_identity_digest
// Refusals of its own (recovery_required): "the recorded recovery scope is invalid",
// "operation {} is journaled as prepared by forward configuration; recovery does not
// resolve it: {FORWARD_WAY_OUT}" (a prepared journal naming no backup), "saved
// provider metadata belongs to another target", "native recovery surface differs from
// this provider", "cannot restore absent provider metadata: {}", and the forward
// transaction and journal refusals, and remove_unowned_stage's naming an entry that is not
// the program's; everything else is the refusal of the step that failed.
core::WireResult<core::json::Value> recover_operation(std::string_view target_text);

// Checks the provider state a committed journal's operation wrote against the journal and
// the target (the identity over `written`) and returns the measured identity digest;
// any difference is "the committed configuration result differs from its recorded
// operation; the journal was preserved" (recovery_required). Reads only.
core::WireResult<std::string> verify_committed_configuration(const core::CanonicalTarget& target,
                                                             const core::Journal& journal,
                                                             std::optional<core::TargetScope> scope,
                                                             const std::vector<std::string>& written);

// Lays the target back from the slot a published "prepared" journal names and clears the
// journal, as recover-operation does for it, under the lock the caller holds: how an apply
// that failed part way undoes itself. The refusals are recover-operation's for that phase;
// after one the journal stays published.
core::WireResult<void> lay_back_prepared_change(const TargetStateDir& dir, const core::Journal& journal,
                                                std::optional<core::TargetScope> scope);

// "cannot restore absent provider metadata: {}" (the system error; recovery_required).
core::WireRefusal absent_provider_metadata_error(const core::sys::SysError& err);

}  // namespace vss::engine
