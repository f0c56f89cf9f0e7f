/*
 * Turns the phase moves of an operation into SQL on the operations and changes tables. A move
 * states its precondition in the WHERE clause, and the helpers turn a count other than one changed
 * row into a refusal, so a row in the wrong phase is caught by the statement itself. Moves of
 * several statements run through run_store_transaction, whose ending commits or rolls back and
 * then checks the guard again. The cached schema_version on the connection is state outside the
 * database, so a rollback does not restore it.
 */
#include "core/forward/operation_store.hpp"

#include <set>

#include "core/forward/forward_error.hpp"
#include "core/forward/forward_store.hpp"
#include "core/records/held_directory.hpp"

namespace vss::core::forward {

namespace {

Result<void> guard(records::HeldConnection& store) { return records::check_transaction_guard(store.held()); }

// Zero rows means that the WHERE clause found no operation in the expected phase. Inside a
// transaction body the refusal also undoes the statements before it.
Result<void> require_one_row(Result<int> changed) {
    VSS_TRY(int count, std::move(changed));
    if (count != 1) return forward_refusal();
    return {};
}

Result<void> execute_one_row(sqlite3* db, std::string_view sql, std::initializer_list<SqlParam> params) {
    return require_one_row(execute_statement(db, sql, std::span<const SqlParam>(params.begin(), params.size())));
}

// For deletes by operation id, where zero rows is a legitimate result: an operation may have been
// recorded with no changes.
Result<void> execute_any(sqlite3* db, std::string_view sql, std::initializer_list<SqlParam> params) {
    VSS_TRY_VOID(execute_statement(db, sql, std::span<const SqlParam>(params.begin(), params.size())));
    return {};
}

}  // namespace

// Since insertion numbers sequences from 0 without gaps, the count is also the next free sequence,
// which is how set_operation_finishing uses it.
Result<std::int64_t> count_changes(sqlite3* db, std::string_view id) {
    VSS_TRY(records::Statement query,
            forward_sql(records::Statement::prepare(db, "SELECT count(*) FROM changes WHERE operation=?1")));
    VSS_TRY_VOID(forward_sql(query.bind_text(1, id)));
    VSS_TRY(bool row, forward_sql(query.step()));
    if (!row || query.column_type(0) != SQLITE_INTEGER) return forward_refusal();
    std::int64_t count = query.column_int64(0);
    if (count < 0) return forward_refusal();
    return count;
}

// Texts and blobs come in as views, so the strings behind them must live until this returns. The
// answer has meaning for INSERT, UPDATE and DELETE alone: SQLite leaves sqlite3_changes at its
// earlier value for other statements, and run_store_transaction therefore ignores it for BEGIN
// IMMEDIATE.
Result<int> execute_statement(sqlite3* db, std::string_view sql, std::span<const SqlParam> params) {
    VSS_TRY(records::Statement statement, forward_sql(records::Statement::prepare(db, sql)));
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] is bound to ?1.
        int index = static_cast<int>(i) + 1;
        const SqlParam& param = params[i];
        records::SqlResult<void> bound;
        if (const auto* text = std::get_if<SqlText>(&param)) {
            bound = statement.bind_text(index, text->text);
        } else if (const auto* blob = std::get_if<SqlBlob>(&param)) {
            bound = statement.bind_blob(index, blob->bytes);
        } else if (const auto* number = std::get_if<std::int64_t>(&param)) {
            bound = statement.bind_int64(index, *number);
        }  // NULL: an unbound parameter is NULL
        VSS_TRY_VOID(forward_sql(std::move(bound)));
    }
    VSS_TRY(bool row, forward_sql(statement.step()));
    // Rows are discarded, but stepping goes on to the end, because a statement outside a
    // transaction commits only when it has finished.
    while (row) {
        VSS_TRY(row, forward_sql(statement.step()));
    }
    return sqlite3_changes(db);
}

// Takes the body's result by value, so the body has already run in full when this decides between
// COMMIT and ROLLBACK.
Result<void> finish_store_transaction(records::HeldConnection& store, Result<void> statements) {
    if (!statements) {
        (void)records::exec_batch(store.db(), "ROLLBACK");
        return statements;
    }
    // SQLite can refuse a COMMIT and keep the transaction open, or roll it back by itself. An
    // autocommit value of 0 tells the first case, the one where a ROLLBACK is still needed.
    if (auto committed = records::exec_batch(store.db(), "COMMIT"); !committed) {
        // A commit that did not happen must not leave the transaction open.
        if (sqlite3_get_autocommit(store.db()) == 0) (void)records::exec_batch(store.db(), "ROLLBACK");
        // A store file that could not be written (no room, an I/O error) is named with
        // the system's reason: nothing changed but the disk.
        return forward_sql(std::move(committed));
    }
    // Runs after the COMMIT, so a failure here is reported although the rows are already stored.
    return guard(store);
}

// Despite the name no count is returned: success means that no operation is active.
Result<void> count_active_operations(records::HeldConnection& store) {
    VSS_TRY(std::int64_t active,
            forward_sql(records::query_integer(store.db(), "SELECT count(*) FROM operations WHERE active=1")));
    if (active != 0) return forward_refusal();
    return {};
}

namespace {

// A change without `after` carries no content or mode, so only its path is checked. Both mode
// limits are inclusive.
Result<void> check_change_bounds(const ForwardChange& change) {
    if (!validate_record_name(change.path)) return forward_refusal();
    if (change.after) {
        const ChangeContent& after = *change.after;
        if (after.content().size() > CHANGE_CONTENT_LIMIT || after.mode() < CHANGE_MODE_MIN ||
            after.mode() > CHANGE_MODE_MAX) {
            return forward_refusal();
        }
    }
    return {};
}

// NULL stands for a change without `after`, while an empty new content is a zero-length blob, so
// the two stay distinct in the table. The blob is a view into the change, which must outlive the
// statement.
SqlParam payload_of(const ForwardChange& change) {
    return change.after ? SqlParam(SqlBlob{change.after->content()}) : SqlParam(nullptr);
}

// Inside the caller's transaction.
Result<void> update_changes(records::HeldConnection& store, std::string_view id,
                            std::span<const SequencedChange> changes) {
    for (const SequencedChange& sequenced : changes) {
        VSS_TRY_VOID(check_change_bounds(sequenced.change));
        VSS_TRY(std::string metadata, encode_metadata(sequenced.change));
        // The EXISTS clause ties the write to the operation's phase: once it is finishing or
        // completed no row matches, and the whole transaction is refused.
        VSS_TRY_VOID(execute_one_row(
            store.db(),
            "UPDATE changes SET metadata=?1,payload=?2 WHERE operation=?3 AND sequence=?4 AND EXISTS(SELECT 1 FROM "
            "operations WHERE id=?3 AND active=1 AND phase IN ('prepared','applying'))",
            {SqlBlob{metadata}, payload_of(sequenced.change), SqlText{id},
             static_cast<std::int64_t>(sequenced.sequence)}));
    }
    return {};
}

}  // namespace

// Checks and inserts go in one pass, so a refusal at a later change leaves earlier rows behind for
// the caller's rollback to remove.
Result<void> insert_operation_changes(records::HeldConnection& store, std::string_view id, std::size_t start,
                                      std::span<const ForwardChange> changes) {
    // Subtracting from the limit, after start is known not to exceed it, avoids an overflow that
    // start + size could have. With start 8190 two more changes fit (8192 - 8190 = 2) and a third
    // is refused.
    if (start > OPERATION_CHANGE_LIMIT || changes.size() > OPERATION_CHANGE_LIMIT - start) return forward_refusal();
    // Duplicate paths and the payload total are judged within this call's list alone; rows already
    // stored for the operation are not consulted.
    std::set<std::string_view> paths;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const ForwardChange& change = changes[i];
        VSS_TRY_VOID(check_change_bounds(change));
        if (!paths.insert(change.path).second) return forward_refusal();
        if (change.after) {
            total += change.after->content().size();
            // Checked after each addition, so the sum never grows beyond the limit by more than
            // one content.
            if (total > OPERATION_PAYLOAD_LIMIT) return forward_refusal();
        }
        VSS_TRY(std::string metadata, encode_metadata(change));
        VSS_TRY_VOID(execute_one_row(
            store.db(), "INSERT INTO changes VALUES (?1,?2,?3,?4)",
            {SqlText{id}, static_cast<std::int64_t>(start + i), SqlBlob{metadata}, payload_of(change)}));
    }
    return {};
}

Result<void> rewrite_operation_changes(records::HeldConnection& store, std::string_view id,
                                       std::span<const SequencedChange> changes) {
    // An empty list succeeds without the guard, a transaction or a look at the phase.
    if (changes.empty()) return {};
    VSS_TRY_VOID(guard(store));
    return run_store_transaction(store, [&] { return update_changes(store, id, changes); });
}

Result<void> mark_changes_landed(records::HeldConnection& store, std::string_view id,
                                 std::span<const SequencedChange> changes) {
    if (changes.empty()) return {};
    VSS_TRY_VOID(guard(store));
    return run_store_transaction(store, [&]() -> Result<void> {
        for (const SequencedChange& sequenced : changes) {
            // One change without the mark refuses the whole list, and marks written earlier in the
            // loop are rolled back.
            if (!sequenced.change.landed) return forward_refusal();
            VSS_TRY(std::string metadata, encode_metadata(sequenced.change));
            VSS_TRY_VOID(execute_one_row(
                store.db(),
                "UPDATE changes SET metadata=?1 WHERE operation=?2 AND sequence=?3 AND EXISTS(SELECT 1 FROM "
                "operations WHERE id=?2 AND active=1 AND phase='applying')",
                {SqlBlob{metadata}, SqlText{id}, static_cast<std::int64_t>(sequenced.sequence)}));
        }
        return {};
    });
}

Result<void> set_user_version(records::HeldConnection& store, int version) {
    VSS_TRY_VOID(forward_sql(records::set_pragma_integer(store.db(), "user_version", version)));
    store.schema_version = version;
    return {};
}

Result<void> migrate_operations_v2(records::HeldConnection& store) {
    sqlite3* db = store.db();
    std::string create(FORWARD_OPERATIONS_TABLE_V2);
    const std::string quoted = "\"operations\"";
    // Renames the table inside the CREATE text so that it can stand beside the old one. The
    // replacement lacks the quoted name, so searching again from the same position cannot match it
    // and the loop ends.
    for (std::size_t at = create.find(quoted); at != std::string::npos; at = create.find(quoted, at)) {
        create.replace(at, quoted.size(), "migrating_operations");
    }
    VSS_TRY_VOID(forward_sql(records::exec_batch(db, create)));
    // SELECT * copies by position, so both table versions must keep the same column order.
    VSS_TRY_VOID(forward_sql(records::exec_batch(
        db, "INSERT INTO migrating_operations SELECT * FROM operations; DROP TABLE operations; ALTER TABLE "
            "migrating_operations RENAME TO operations;")));
    // Dropping the old table dropped its indexes too, so this one has to be made again.
    VSS_TRY_VOID(forward_sql(records::exec_batch(db, FORWARD_ONE_ACTIVE_INDEX)));
    return set_user_version(store, 2);
}

Result<void> begin_forward_operation(records::HeldConnection& store, const Admission& admission,
                                     const json::Value& context, std::span<const ForwardChange> changes, bool prepare) {
    VSS_TRY_VOID(count_active_operations(store));
    if (prepare) {
        VSS_TRY_VOID(guard(store));
        VSS_TRY(std::int64_t version, forward_sql(records::query_integer(store.db(), "PRAGMA user_version")));
        // Only a prepared insertion needs version 2, as the older table does not admit that phase;
        // a direct run leaves the version alone.
        if (version == 1) {
            VSS_TRY_VOID(count_active_operations(store));
            int before = store.schema_version;
            auto migrated = run_store_transaction(store, [&] { return migrate_operations_v2(store); });
            if (!migrated) {
                // The migration may have set the cached version to 2 before failing, and ROLLBACK
                // does not reach that field.
                store.schema_version = before;
                return migrated;
            }
        } else if (version != 2) {
            return forward_refusal();
        }
    }
    VSS_TRY_VOID(guard(store));
    return run_store_transaction(store, [&]() -> Result<void> {
        VSS_TRY(std::string encoded_admission, encode_admission(admission));
        VSS_TRY(std::string encoded_context, encode_json_blob(context));
        // The values are positional: id, digest, admission, context, stage (NULL), phase, active,
        // outcome (NULL). The code here writes active as 1 while the operation is open and as NULL
        // once it is completed.
        VSS_TRY_VOID(execute_one_row(store.db(), "INSERT INTO operations VALUES (?1,?2,?3,?4,NULL,?5,1,NULL)",
                                     {SqlText{admission.operation_id}, SqlText{admission.plan_digest},
                                      SqlBlob{encoded_admission}, SqlBlob{encoded_context},
                                      SqlText{prepare ? "prepared" : "applying"}}));
        return insert_operation_changes(store, admission.operation_id, 0, changes);
    });
}

Result<void> set_operation_stage(records::HeldConnection& store, std::string_view id, const IdentityPair& stage) {
    VSS_TRY_VOID(guard(store));
    VSS_TRY(std::string encoded, encode_owner_identity(stage));
    // `stage IS NULL` makes this a one-time write: a second call matches no row and is refused. A
    // single statement needs no explicit transaction.
    return execute_one_row(
        store.db(),
        "UPDATE operations SET stage=?1 WHERE id=?2 AND stage IS NULL AND phase IN ('prepared','applying')",
        {SqlBlob{encoded}, SqlText{id}});
}

// Works as compare and swap: the encoding of `recorded` must equal the stored stage byte for byte.
// The stage may be replaced while finishing, but `forgotten` must then be empty, because
// update_changes accepts only prepared and applying operations and its refusal would undo the new
// stage as well.
Result<void> replace_operation_stage(records::HeldConnection& store, std::string_view id, const IdentityPair& recorded,
                                     const IdentityPair& stage, std::span<const SequencedChange> forgotten) {
    VSS_TRY_VOID(guard(store));
    VSS_TRY(std::string old_stage, encode_owner_identity(recorded));
    VSS_TRY(std::string encoded, encode_owner_identity(stage));
    return run_store_transaction(store, [&]() -> Result<void> {
        VSS_TRY_VOID(execute_one_row(store.db(), "UPDATE operations SET stage=?1 WHERE id=?2 AND stage=?3 AND active=1",
                                     {SqlBlob{encoded}, SqlText{id}, SqlBlob{old_stage}}));
        return update_changes(store, id, forgotten);
    });
}

Result<void> set_operation_applying(records::HeldConnection& store, std::string_view id) {
    VSS_TRY_VOID(guard(store));
    return execute_one_row(store.db(),
                           "UPDATE operations SET phase='applying' WHERE id=?1 AND phase='prepared' AND stage IS NOT "
                           "NULL AND active=1",
                           {SqlText{id}});
}

Result<void> set_operation_finishing(records::HeldConnection& store, std::string_view id,
                                     std::span<const ForwardChange> closing, const json::Value& outcome) {
    if (closing.size() != 2) return forward_refusal();
    VSS_TRY(std::int64_t count, count_changes(store.db(), id));
    return run_store_transaction(store, [&]() -> Result<void> {
        // The count is the first free sequence: with five changes at 0 to 4, the closing ones get
        // 5 and 6. With 8190 changes they take 8190 and 8191, which fills the limit exactly.
        VSS_TRY_VOID(insert_operation_changes(store, id, static_cast<std::size_t>(count), closing));
        VSS_TRY(std::string encoded, encode_json_blob(outcome));
        return execute_one_row(store.db(),
                               "UPDATE operations SET phase='finishing',outcome=?1 WHERE id=?2 AND phase='applying'",
                               {SqlBlob{encoded}, SqlText{id}});
    });
}

Result<void> set_operation_completed(records::HeldConnection& store, std::string_view id,
                                     const json::Value& context) {
    VSS_TRY(std::string encoded, encode_json_blob(context));
    return run_store_transaction(store, [&]() -> Result<void> {
        // The delete itself does not look at the phase. If the update after it finds no finishing
        // row with an outcome, the rollback brings the changes back.
        VSS_TRY_VOID(execute_any(store.db(), "DELETE FROM changes WHERE operation=?1", {SqlText{id}}));
        return execute_one_row(store.db(),
                               "UPDATE operations SET phase='completed',active=NULL,context=?1 WHERE id=?2 AND "
                               "phase='finishing' AND outcome IS NOT NULL",
                               {SqlBlob{encoded}, SqlText{id}});
    });
}

// The update decides: digest, phase and stage must all fit, or nothing is deleted. The literal
// x'7b7d' is the blob form of "{}", the empty context.
Result<void> record_operation_cancelled(records::HeldConnection& store, const Admission& admission,
                                        const json::Value& answer) {
    VSS_TRY_VOID(guard(store));
    return run_store_transaction(store, [&]() -> Result<void> {
        VSS_TRY(std::string encoded, encode_json_blob(answer));
        VSS_TRY_VOID(execute_one_row(
            store.db(),
            "UPDATE operations SET phase='completed',active=NULL,context=x'7b7d',outcome=?1 WHERE id=?2 AND "
            "digest=?3 AND (phase='prepared' OR (phase='applying' AND stage IS NULL)) AND active=1",
            {SqlBlob{encoded}, SqlText{admission.operation_id}, SqlText{admission.plan_digest}}));
        return execute_any(store.db(), "DELETE FROM changes WHERE operation=?1", {SqlText{admission.operation_id}});
    });
}

// The row is born completed with active NULL, so it does not count as an active operation, and no
// check for one is made here.
Result<void> insert_cancelled_operation(records::HeldConnection& store, const Admission& admission,
                                        const json::Value& answer) {
    VSS_TRY_VOID(guard(store));
    return run_store_transaction(store, [&]() -> Result<void> {
        VSS_TRY(std::string encoded_admission, encode_admission(admission));
        VSS_TRY(std::string encoded, encode_json_blob(answer));
        return execute_one_row(store.db(),
                               "INSERT INTO operations VALUES (?1,?2,?3,x'7b7d',NULL,'completed',NULL,?4)",
                               {SqlText{admission.operation_id}, SqlText{admission.plan_digest},
                                SqlBlob{encoded_admission}, SqlBlob{encoded}});
    });
}

}  // namespace vss::core::forward
