#pragma once
// The transaction directory of a forward operation: "transaction" directly inside the
// target's state directory, the operation's private staging area. Every new content is
// written whole into a staging file there and flushed, then renamed over the changed
// path, so a changed path only ever holds its old or its new bytes.
//
// Lifecycle: absent -> made and empty (flushed into the state directory before its
// identity is recorded as the operation's stage) -> staged -> transaction journal
// published as journal.json (through the staging file "guard"), before any change is
// written -> the changes of a run staged (each its decimal sequence), then each renamed
// over its path (or its file removed) in order, and marked landed in the store as soon as
// its path shows its new state -> empty again -> removed with the journal once the
// operation is completed.
//
// When a change has landed. A change of the target's counts as landed only when its path
// has been seen in the change's new state (the bytes, length and mode it writes; for a
// removal, no file): by the run that finds it so, or by the run that lands it, after the
// rename (or the removal) and the flushes of the path's directory and the transaction
// directory. Either run marks the change landed in the store (`landed`) before it lands the
// next change, and the operation moves to finishing only once every change of the target's
// is landed. Nothing else is taken for a landing: not a staging file that is gone (the user
// may have removed it, or the whole transaction directory with it), not a transaction
// directory with the recorded stage identity (one made again may be given the freed number
// back), not the staging file's identity that earlier builds recorded before the rename.
//
// So a rerun after an interruption, whatever the user did meanwhile, finds for each change:
//   - marked landed: the user's version of its path stands (edited, removed, hard-linked,
//     a directory or a link put in its place), and the path is not looked at again;
//   - the path in its new state: landed now, marked so;
//   - the path as recorded (its bytes and mode, its parent directories there by the same
//     names: an editor's save, or a directory copied back in place, gives new identities;
//     one replaced by a link is refused, never followed): carried on;
//   - neither: it has not landed as far as anything shows, so it is made again over the
//     path as it is now (ChangeRemaker), recorded as any change is, then carried on, or
//     refused naming the path when what is there cannot take it. This is also what becomes
//     of a change whose rename went through just before the program was stopped, when the
//     user changed its path before the next run could see it: its change is made over the
//     user's bytes, as if it had not landed.
// A prepared operation, an operation whose journal the user removed, and one whose stage
// directory is gone continue too: an unrecorded empty directory is adopted, a directory
// gone is made again (and an empty one in place of the recorded stage adopted), its
// identity recorded as the stage; a missing journal is published (for a prepared operation
// once every change is confirmed unapplied; for one the store records as applying, as it
// stands); a partial staging file is rewritten.
//
// Nothing is repaired: a journal that is not the operation's, or a target file that fits
// none of the above, refuses the request and stays; an entry of the directory that the
// operation did not stage (any name, judged against the recorded changes) is refused by
// name before anything is written. Every staging file is created exclusively beneath the
// transaction directory's descriptor, never through a link. Refusals are the forward
// failure, a failed system call named with its path and reason, and the named entry's,
// the observation's and the remaker's own.

#include <cstdint>
#include <span>
#include <string>

#include "core/error/provider_error.hpp"
#include "core/forward/admission.hpp"
#include "core/forward/change_records.hpp"
#include "core/forward/forward_store.hpp"
#include "core/forward/operation_loader.hpp"
#include "core/forward/target_observation.hpp"
#include "core/state/journal.hpp"

namespace vss::core::forward {

inline constexpr std::string_view JOURNAL_STAGE_NAME = "guard";

// A finishing operation's last changes: the ledger, then the provider state file, both
// written from the operation's own context (set_operation_finishing appends them).
inline constexpr std::size_t CLOSING_CHANGE_COUNT = 2;

// A name the program stages under: "guard", or the decimal text of a change's sequence
// (below the most an operation holds, without a leading zero).
bool is_staging_name(std::string_view name);

// schema 1, phase "prepared", the admission's members, no backup reference.
Journal transaction_journal(const Admission& admission);
bool journal_equals(const Journal& a, const Journal& b);

// Makes or re-opens the operation's transaction directory, records its stage when none
// is recorded, publishes the transaction journal when it is not published; answers the
// directory's descriptor. Before the journal of a prepared operation is published it
// requires that nothing of the operation has reached the target (its changes' paths are
// as observed when recorded); `TargetCheck::skip` leaves that out, for a prepared row
// whose changes were just checked, or whose directory is set up only so that it can be
// settled. An operation recorded as applying or finishing whose journal is gone (the user
// removed it) gets it published again from its row, without that check: its changes may
// have landed already. The directory is judged before anything is written: an entry this
// operation did not stage refuses with stray_stage_entry_error.
enum class TargetCheck : std::uint8_t { verify, skip };
Result<sys::UniqueFd> run_transaction_directory(ForwardSession& session, const ForwardOperation& row,
                                                TargetCheck check = TargetCheck::verify);

// Carries one change into the path beneath `base` (the target directory, or the state
// directory for the journal) through the staging file `stage_name` of the transaction
// directory (shown as `transaction_shown`).
Result<void> apply_change(const BaseDir& base, int transaction_fd, const std::string& transaction_shown,
                          const std::string& stage_name, const ForwardChange& change);

// Writes `content` into the staging file `stage_name`: made anew, owner-only, when there is
// none; one left by an interrupted run is rewritten (made owner-only again first) when it is
// the file `ours` names, or holds a prefix of the content. It is given the owner and group
// of the regular file `destination_name` beneath `destination_dir` that it is to replace
// (when there is one), then its bytes, that file's ACL and user.* attributes
// (kept_attributes.hpp), its mode, and flushed. Answers the staging file's identity.
Result<IdentityPair> write_staged_file(int transaction_fd, const std::string& transaction_shown,
                                       const std::string& stage_name, const ChangeContent& content,
                                       const std::optional<IdentityPair>& ours = std::nullopt,
                                       int destination_dir = -1, const std::string& destination_name = {});

// Carries every recorded change of an operation in phase applying or finishing into the
// target, from wherever it stands (see above); without `remake`, a change not landed whose
// path the user changed refuses with the forward failure. The closing changes of
// a finishing one carry on from a file the user removed (it is written anew) and refuse
// one that is neither as recorded nor as written with changed_record_error.
Result<void> read_transaction_directory(ForwardSession& session, const Admission& admission,
                                        const ChangeRemaker* remake = nullptr);

// Every change is marked landed (the user's version of its path stands), or its path
// shows its new state now, its recorded parents still in place. The last `closing`
// changes are the closing ones of a finishing operation, whose target changes have all
// landed; they must show their new state.
Result<void> check_changes_applied(ForwardSession& session, std::span<const ForwardChange> changes,
                                   std::size_t closing = 0);

// Refuses any entry in the transaction directory (only "." and ".." are skipped), naming
// it with stray_stage_entry_error.
Result<void> require_empty_directory(const ForwardSession& session, int dirfd, const std::string& operation_id);

// "{state directory}/transaction/{name} was not staged by forward configuration operation
// {id}; remove it, then run the same request again" (recovery_required).
ProviderError stray_stage_entry_error(const ForwardSession& session, const std::string& name,
                                      const std::string& operation_id);

// "{state directory}/transaction is not a directory forward configuration made; remove it,
// then run the same request again" (recovery_required): a link, or another kind of entry,
// at the name.
ProviderError not_a_stage_directory_error(const std::string& state_dir);

// "{target}/{relative} was changed while forward configuration operation {id} was open;
// put it back as it was, or remove it so that the operation writes it anew, then run the
// same request again" (stale). For the provider state file and the ledger: records of the
// program's own, which an open operation writes last from its stored context, so one that
// is gone is written anew and only one that holds other bytes stops it.
ProviderError changed_record_error(const ForwardSession& session, const std::string& relative,
                                   const std::string& operation_id);

// The transaction directory as refusals show it.
std::string transaction_shown(const ForwardSession& session);

}  // namespace vss::core::forward
