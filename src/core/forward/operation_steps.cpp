/*
 * Moves one forward operation through its phases: prepared, applying, finishing and completed,
 * with a cancellation also stored as completed. The steps load the row again from the store
 * through the session and test its phase, so the stored row, not the caller's memory, says what
 * may come next. On the way forward the target's files are compared with the recorded changes
 * before the phase advances. The transaction directory and the journal have fixed names in the
 * state directory; they are cleared after completion is recorded, and a repeated request clears
 * what an interrupted run left.
 */
#include "core/forward/operation_steps.hpp"

#include <set>

#include "core/forward/forward_error.hpp"
#include "core/forward/operation_store.hpp"
#include "core/forward/transaction_directory.hpp"
#include "core/forward/unowned_stage.hpp"
#include "core/records/held_directory.hpp"
#include "core/state/recovery_gate.hpp"

namespace vss::core::forward {

namespace {

// A missing row and a row in another phase give the same refusal. The loader has by then refused a
// row whose admission differs.
Result<ForwardOperation> load_in_phase(ForwardSession& session, const Admission& admission, std::string_view phase) {
    VSS_TRY(std::optional<ForwardOperation> row, load_forward_operation(session.connection, admission));
    if (!row || row->phase != phase) return forward_refusal();
    return std::move(*row);
}

// The name `transaction` must not exist in the state directory.
Result<void> require_no_transaction_directory(ForwardSession& session) {
    // The link itself is looked at, so even a dangling symbolic link of this name counts as
    // present. An error other than not found refuses too, because absence has to be proven.
    auto found = sys::fstatat(session.state_fd.get(), std::string(TRANSACTION_DIR_NAME), AT_SYMLINK_NOFOLLOW,
                              transaction_shown(session));
    if (found) return forward_refusal();
    if (!found.error().not_found()) return forward_refusal(found.error());
    return {};
}

Result<void> require_no_journal(ForwardSession& session) {
    VSS_TRY(std::optional<Journal> journal, read_transaction_journal(session));
    if (journal) return forward_refusal();
    return {};
}

// Makes or re-opens the transaction directory and requires it empty.
Result<void> run_empty_transaction_directory(ForwardSession& session, const ForwardOperation& row,
                                             TargetCheck check = TargetCheck::verify) {
    VSS_TRY(sys::UniqueFd transaction, run_transaction_directory(session, row, check));
    return require_empty_directory(session, transaction.get(), row.admission.operation_id);
}

// A run that made the transaction directory but was stopped before it recorded the stage
// leaves it empty and unrecorded; an operation without a stage has written nothing
// through it. Removed before the cancellation is recorded, so that no later settling has
// to find it.
Result<void> remove_unrecorded_transaction_directory(ForwardSession& session, const std::string& operation_id) {
    int state_fd = session.state_fd.get();
    const std::string transaction_name(TRANSACTION_DIR_NAME);
    const std::string shown = transaction_shown(session);
    // A file or symbolic link in this place fails to open and refuses, while a missing directory
    // is success: there is nothing to remove.
    auto opened = sys::openat(state_fd, transaction_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
    if (!opened) {
        if (opened.error().not_found()) return {};
        return forward_refusal(opened.error());
    }
    VSS_TRY_VOID(require_empty_directory(session, opened->get(), operation_id));
    opened->reset();
    VSS_TRY_VOID(forward_sys(sys::unlinkat(state_fd, transaction_name, AT_REMOVEDIR, shown)));
    return sync_directory_at(state_fd, session.target.state_dir());
}

Result<bool> another_operation_active(ForwardSession& session) {
    // Completed rows have a NULL active column by the table's own check, so they don't count. The
    // query doesn't leave out the caller's row: asked while that row is still open, it would
    // answer true.
    VSS_TRY(std::int64_t active, forward_sql(records::query_integer(
                                     session.db(), "SELECT EXISTS(SELECT 1 FROM operations WHERE active=1)")));
    return active != 0;
}

// What no open operation owns any more (a settling interrupted, or the store removed since
// its operation began) stands in the way of a new one: it goes when it holds only what the
// program makes. A journal of the setup road's stays, and refuses.
Result<void> remove_leftovers_of_closed_operations(ForwardSession& session) {
    VSS_TRY(bool active, another_operation_active(session));
    if (active) return {};
    VSS_TRY(std::optional<Journal> journal, read_transaction_journal(session));
    // Success here doesn't clear the way: the journal is left standing, and require_no_journal in
    // record_forward_operation then refuses.
    if (journal && !is_forward_journal(*journal)) return {};
    return remove_unowned_stage(session.state_fd.get(), session.target.state_dir(), journal.has_value());
}

}  // namespace

Result<TargetObservation> check_forward_target_file(ForwardSession& session, const std::string& path) {
    VSS_TRY_VOID(check_forward_session(session));
    return verify_recorded_file(session.target_base(), path);
}

Result<void> check_forward_change_limits(std::span<const ForwardChange> changes) {
    if (changes.size() > ADMISSION_CHANGE_LIMIT) return forward_refusal();
    std::set<std::string_view> paths;
    std::uint64_t total = 0;
    for (const ForwardChange& change : changes) {
        // Duplicates refuse: with paths a, b, a the third insert fails. The set holds views into
        // the changes, which outlive it.
        if (!validate_record_name(change.path) || !paths.insert(change.path).second) return forward_refusal();
        if (change.after) {
            // A ChangeContent is within its bounds by construction; the sum is admission's.
            total += change.after->content().size();
            if (total > ADMISSION_CONTENT_LIMIT) return forward_refusal();
        }
    }
    return {};
}

Result<RequestClass> classify_forward_request(ForwardSession& session, const Admission& admission) {
    VSS_TRY_VOID(validate_admission(admission));
    VSS_TRY_VOID(check_forward_session(session));
    VSS_TRY(std::optional<ForwardOperation> row, load_forward_operation(session.connection, admission));
    RequestClass found;
    if (!row) return found;
    if (row->phase == "prepared" || row->phase == "applying") {
        found.kind = row->phase == "prepared" ? RequestClassKind::prepared : RequestClassKind::applying;
        found.row = std::move(row);
        return found;
    }
    if (row->phase == "finishing") {
        found.kind = RequestClassKind::finishing;
        return found;
    }
    if (row->phase != "completed") return forward_refusal();
    // A cancellation and a normal completion share the phase, and the stored outcome tells them
    // apart. The comparison must come before the outcome is moved out below.
    bool cancelled = *row->outcome == cancelled_answer(admission);
    // A repeated request also finishes a cleanup that was interrupted after completion was
    // recorded.
    VSS_TRY_VOID(settle_operation_leftovers(session, *row));
    found.kind = cancelled ? RequestClassKind::cancelled : RequestClassKind::completed;
    found.outcome = std::move(row->outcome);
    return found;
}

Result<void> record_forward_operation(ForwardSession& session, const Admission& admission, const json::Value& context,
                                      std::span<const ForwardChange> changes, bool prepare) {
    VSS_TRY_VOID(validate_admission(admission));
    VSS_TRY_VOID(check_forward_change_limits(changes));
    VSS_TRY_VOID(check_forward_session(session));
    // Leftovers go first, since the next two checks refuse a journal or transaction directory that
    // is still there.
    VSS_TRY_VOID(remove_leftovers_of_closed_operations(session));
    VSS_TRY_VOID(require_no_journal(session));
    VSS_TRY_VOID(require_no_transaction_directory(session));
    for (const ForwardChange& change : changes) {
        // Each file must still be as the change's before-state describes it, or the operation
        // would be recorded over content that is already gone.
        VSS_TRY(TargetObservation observed, check_forward_target_file(session, change.path));
        if (!same_observation(observed.observation(), change.before)) return forward_refusal();
    }
    return begin_forward_operation(session.connection, admission, context, changes, prepare);
}

Result<json::Value> admit_forward_operation(ForwardSession& session, const Admission& admission,
                                            std::span<const ForwardChange> changes, const json::Value& context) {
    VSS_TRY(RequestClass found, classify_forward_request(session, admission));
    switch (found.kind) {
        case RequestClassKind::fresh:
            VSS_TRY_VOID(record_forward_operation(session, admission, context, changes, true));
            return prepare_forward_operation(session, admission);
        // A repeated admission works from the stored changes; the changes and context passed in
        // now are not looked at.
        case RequestClassKind::prepared:
            return prepare_forward_operation(session, admission);
        case RequestClassKind::completed:
        case RequestClassKind::cancelled:
            return std::move(*found.outcome);
        case RequestClassKind::applying:
        case RequestClassKind::finishing:
            break;
    }
    return forward_refusal();
}

Result<json::Value> prepare_forward_operation(ForwardSession& session, const Admission& admission,
                                              const ChangeRemaker* remake) {
    VSS_TRY(ForwardOperation row, load_in_phase(session, admission, "prepared"));
    VSS_TRY(std::vector<SequencedChange> remade, verify_operation_changes(session, admission.operation_id, remake));
    if (!remade.empty()) {
        // The verification returned just the remade changes, but the limits hold for the whole
        // set, so the full list is loaded and patched before it is measured. With changes 0 to 4
        // and 2 remade, entry 2 is replaced and all five are checked; the store is rewritten once
        // that passes.
        VSS_TRY(std::vector<ForwardChange> changes, load_operation_changes(session.connection, admission.operation_id));
        for (const SequencedChange& again : remade) changes[again.sequence] = again.change;
        VSS_TRY_VOID(check_forward_change_limits(changes));
        VSS_TRY_VOID(rewrite_operation_changes(session.connection, admission.operation_id, remade));
    }
    VSS_TRY_VOID(run_empty_transaction_directory(session, row));
    VSS_TRY_VOID(check_forward_session(session));
    // The phase isn't advanced here, so preparing may be repeated with the same answer.
    return forward_answer("prepared", admission);
}

Result<void> mark_operation_applying(ForwardSession& session, const Admission& admission,
                                     const ChangeRemaker* remake) {
    // The whole preparation runs again right before the phase changes, so a file edited since the
    // last one is remade or refused here.
    VSS_TRY_VOID(prepare_forward_operation(session, admission, remake));
    VSS_TRY_VOID(records::check_transaction_guard(session.connection.held()));
    return set_operation_applying(session.connection, admission.operation_id);
}

Result<json::Value> cancel_recorded_operation(ForwardSession& session, const Admission& admission) {
    VSS_TRY_VOID(validate_admission(admission));
    VSS_TRY_VOID(check_forward_session(session));
    json::Value answer = cancelled_answer(admission);
    VSS_TRY(std::optional<ForwardOperation> row, load_forward_operation(session.connection, admission));
    if (!row) {
        // The cancellation of an unknown operation is stored too, so a later admission with the
        // same id finds it cancelled and isn't taken for fresh.
        VSS_TRY_VOID(insert_cancelled_operation(session.connection, admission, answer));
    } else if (row->phase == "prepared") {
        // Nothing of a prepared operation has reached the target, so the governed files
        // are not compared: the user may have saved them since, and the cancellation
        // writes none of them. Its transaction directory is only brought to the state
        // that settling removes.
        VSS_TRY_VOID(run_empty_transaction_directory(session, *row, TargetCheck::skip));
        VSS_TRY_VOID(check_forward_session(session));
        VSS_TRY_VOID(record_operation_cancelled(session.connection, admission, answer));
    } else if (row->phase == "applying" && !row->stage) {
        // An applying operation can be cancelled just while it has no recorded stage and no
        // journal; with a stage it reaches the refusal below.
        VSS_TRY_VOID(require_no_journal(session));
        VSS_TRY_VOID(remove_unrecorded_transaction_directory(session, admission.operation_id));
        VSS_TRY_VOID(record_operation_cancelled(session.connection, admission, answer));
    } else if (row->phase == "completed") {
        // Repeating a cancellation gives the same answer, while an operation completed with
        // another outcome can't be cancelled any more.
        if (!(*row->outcome == answer)) return forward_refusal();
        VSS_TRY_VOID(settle_operation_leftovers(session, *row));
        return answer;
    } else {
        return forward_refusal();
    }
    // Settling goes by the stored row, and the one loaded above is missing or was read before the
    // cancellation was written.
    VSS_TRY(std::optional<ForwardOperation> recorded, load_forward_operation(session.connection, admission));
    if (!recorded) return forward_refusal();
    VSS_TRY_VOID(settle_operation_leftovers(session, *recorded));
    VSS_TRY_VOID(check_forward_session(session));
    return answer;
}

Result<void> finish_forward_operation(ForwardSession& session, const Admission& admission,
                                      std::span<const ForwardChange> closing, const json::Value& outcome) {
    VSS_TRY_VOID(load_in_phase(session, admission, "applying"));
    VSS_TRY(std::vector<ForwardChange> changes, load_operation_changes(session.connection, admission.operation_id));
    VSS_TRY_VOID(check_changes_applied(session, changes));
    if (closing.size() != 2) return forward_refusal();
    for (const ForwardChange& change : closing) {
        // A closing change may not touch a path the operation has already recorded a change for.
        for (const ForwardChange& recorded : changes) {
            if (recorded.path == change.path) return forward_refusal();
        }
        VSS_TRY(TargetObservation observed, check_forward_target_file(session, change.path));
        if (!unchanged_since_recorded(observed.observation(), change.before)) return forward_refusal();
    }
    // The outcome is stored with this phase change; complete_forward_operation passes none and
    // reads it back from the row.
    return set_operation_finishing(session.connection, admission.operation_id, closing, outcome);
}

Result<json::Value> complete_forward_operation(ForwardSession& session, const Admission& admission,
                                               const CompletedContext& record) {
    VSS_TRY(ForwardOperation row, load_in_phase(session, admission, "finishing"));
    VSS_TRY(std::vector<ForwardChange> changes, load_operation_changes(session.connection, admission.operation_id));
    // Guards the unsigned subtraction below, which would wrap with fewer changes. Five stored
    // changes, two of them closing, leave a span of the first three.
    if (changes.size() < CLOSING_CHANGE_COUNT) return forward_refusal();
    VSS_TRY_VOID(check_changes_applied(session, changes, CLOSING_CHANGE_COUNT));
    VSS_TRY_VOID(run_empty_transaction_directory(session, row));
    const std::span<const ForwardChange> target_changes(changes.data(), changes.size() - CLOSING_CHANGE_COUNT);
    const json::Value context = record ? record(row.context, target_changes) : json::Value::object();
    VSS_TRY_VOID(set_operation_completed(session.connection, admission.operation_id, context));
    VSS_TRY(ForwardOperation completed, load_in_phase(session, admission, "completed"));
    // Completion is stored before the cleanup starts, so an interruption in settling leaves a row
    // that a repeated request can settle.
    VSS_TRY_VOID(settle_operation_leftovers(session, completed));
    return std::move(*completed.outcome);
}

Result<void> settle_operation_leftovers(ForwardSession& session, const ForwardOperation& row) {
    VSS_TRY_VOID(check_forward_session(session));
    VSS_TRY(std::optional<Journal> journal, read_transaction_journal(session));
    bool ours = false;
    if (!journal) {
        // With no journal, the recorded stage is the one sign that something may be left; a row
        // without it is done.
        if (!row.stage) return {};
        VSS_TRY(bool active, another_operation_active(session));
        if (active) return {};  // its transaction directory is not ours to touch
    } else {
        // A journal that differs from this operation's own means the leftovers belong elsewhere.
        // They are left alone, and that is no failure.
        if (!journal_equals(*journal, transaction_journal(row.admission))) return {};
        ours = true;
    }
    int state_fd = session.state_fd.get();
    const std::string transaction_name(TRANSACTION_DIR_NAME);
    const std::string shown = transaction_shown(session);
    const std::string state_dir = session.target.state_dir();
    auto opened = sys::openat(state_fd, transaction_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
    if (opened) {
        VSS_TRY(IdentityPair identity, directory_identity(opened->get(), shown));
        // The name alone doesn't prove ownership, as a directory may have been made anew under it;
        // its identity must equal the recorded stage.
        if (row.stage && *row.stage == identity) {
            VSS_TRY_VOID(require_empty_directory(session, opened->get(), row.admission.operation_id));
            opened->reset();
            VSS_TRY_VOID(forward_sys(sys::unlinkat(state_fd, transaction_name, AT_REMOVEDIR, shown)));
            VSS_TRY_VOID(sync_directory_at(state_fd, state_dir));
        } else {
            // Not this operation's stage (made by hand, or by an operation of a store removed
            // since): with no operation open it is no one's.
            opened->reset();
            VSS_TRY(bool active, another_operation_active(session));
            if (active) return forward_refusal();
            VSS_TRY_VOID(remove_unowned_stage(state_fd, state_dir, false));
        }
    } else if (!opened.error().not_found()) {
        return forward_refusal(opened.error());
    }
    if (ours) {
        const std::string journal_name(JOURNAL_FILE_NAME);
        // The journal goes last: while it stands, a repeated settling still recognises the
        // leftovers as its own, even for a row without a stage.
        VSS_TRY_VOID(forward_sys(sys::unlinkat(state_fd, journal_name, 0, state_dir + "/" + journal_name)));
    }
    return sync_directory_at(state_fd, state_dir);
}

}  // namespace vss::core::forward
