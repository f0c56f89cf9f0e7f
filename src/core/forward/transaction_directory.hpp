#pragma once
// The transaction directory of a forward operation: "transaction" directly inside the
// target's state directory, the operation's private staging area. Every new content is
// written whole into a staging file there and flushed, then renamed over the changed
// path, so a changed path only ever holds its old or its new bytes.
//
// Lifecycle: absent -> made and empty (flushed into the state directory before its
// identity is recorded as the operation's stage) -> staged -> transaction journal
// published as journal.json (through the staging file "guard"), before any change is
// written -> each change through its staging file (its decimal sequence), consumed by the
// rename -> empty again -> removed with the journal once the operation is completed.
//
// A rerun continues from whatever an interruption left: an unrecorded empty directory is
// adopted, a directory gone is made again (and an empty one in place of the recorded
// stage adopted), its identity recorded as the stage; a missing journal is published (for
// a prepared operation once every change is confirmed unapplied; for one the store records
// as applying, whose journal the user removed, as it stands), a partial staging file is
// rewritten, and a change already in its new state is skipped. A path not changed yet is
// as recorded when its bytes and mode are and its parent directories are there by the same
// names (an editor's save, or a directory copied back in place, gives a new identity; one
// replaced by a link is refused, never followed). Nothing is repaired: a
// staging file that is not a prefix of the new content, a journal that is not the
// operation's, or a target file that matches neither the recorded `before` nor the `after`
// refuses the request and stays; an entry of the directory that the operation did not
// stage is refused by name before anything is written. Every staging file is created
// exclusively beneath the transaction directory's descriptor, never through a link.
// Refusals are the forward failure, with the failed system call as source, except the
// named entry's.

#include <cstdint>
#include <span>
#include <string>

#include "core/error/provider_error.hpp"
#include "core/forward/admission.hpp"
#include "core/forward/change_records.hpp"
#include "core/forward/forward_store.hpp"
#include "core/forward/operation_loader.hpp"
#include "core/state/journal.hpp"

namespace vss::core::forward {

inline constexpr std::string_view JOURNAL_STAGE_NAME = "guard";

// A finishing operation's last changes: the ledger, then the provider state file, both
// written from the operation's own context (set_operation_finishing appends them).
inline constexpr std::size_t CLOSING_CHANGE_COUNT = 2;

// schema 1, phase "prepared", the admission's members, no backup reference.
Journal transaction_journal(const Admission& admission);
bool journal_equals(const Journal& a, const Journal& b);

// Makes or re-opens the operation's transaction directory, records its stage when none
// is recorded, publishes the transaction journal when it is not published; answers the
// directory's descriptor. Before the journal of a prepared operation is published it
// requires that nothing of the operation has reached the target (its changes' paths are
// as observed when recorded); `TargetCheck::skip` leaves that out, for a prepared row
// whose directory is set up only so that it can be settled. An operation recorded as
// applying or finishing whose journal is gone (the user removed it) gets it published
// again from its row, without that check: its changes may have landed already.
// The directory is judged before anything is written: an entry this operation did not
// stage refuses with stray_stage_entry_error.
enum class TargetCheck : std::uint8_t { verify, skip };
Result<sys::UniqueFd> run_transaction_directory(ForwardSession& session, const ForwardOperation& row,
                                                TargetCheck check = TargetCheck::verify);

// Carries one change into the path beneath `base_fd` (the target directory, or the state
// directory for the journal) through the staging file `stage_name`.
Result<void> apply_change(int base_fd, int transaction_fd, const std::string& stage_name, const ForwardChange& change);

// Writes the staging file `stage_name` whole: created owner-only (a copy an interrupted
// run left made owner-only again), given the owner and group of the regular file
// `destination_name` beneath `destination_dir` that it is to replace (when there is one),
// then its bytes, that file's ACL and user.* attributes (kept_attributes.hpp), its mode,
// and flushed.
Result<void> write_staged_file(int transaction_fd, const std::string& stage_name, const ChangeContent& content,
                               int destination_dir = -1, const std::string& destination_name = {});

// Replays every recorded change of an operation in phase applying or finishing. The
// closing changes of a finishing one carry on from a file the user removed (it is written
// anew) and refuse one that is neither as recorded nor as written with
// changed_record_error.
Result<void> read_transaction_directory(ForwardSession& session, const Admission& admission);

// Every change has reached its new state (its recorded parents still in place).
Result<void> check_changes_applied(ForwardSession& session, std::span<const ForwardChange> changes);

// Refuses any entry in the transaction directory (only "." and ".." are skipped), naming
// it with stray_stage_entry_error.
Result<void> require_empty_directory(const ForwardSession& session, int dirfd, const std::string& operation_id);

// "{state directory}/transaction/{name} was not staged by forward configuration operation
// {id}; remove it, then run the same request again" (recovery_required).
ProviderError stray_stage_entry_error(const ForwardSession& session, const std::string& name,
                                      const std::string& operation_id);

// "{target}/{relative} was changed while forward configuration operation {id} was open;
// put it back as it was, or remove it so that the operation writes it anew, then run the
// same request again" (stale). For the provider state file and the ledger: records of the
// program's own, which an open operation writes last from its stored context, so one that
// is gone is written anew and only one that holds other bytes stops it.
ProviderError changed_record_error(const ForwardSession& session, const std::string& relative,
                                   const std::string& operation_id);

}  // namespace vss::core::forward
