/*
 * Keeps the operations table: a row holds an operation's Intent and, once it is finished, its
 * Outcome. An operation enters through insert_active_operation, which demands a store without
 * other work, and ends through complete_software_operation, which writes the outcome and clears
 * the work record in one transaction. Loading passes a row through select_operation and
 * check_stored_row, so a row that disagrees with itself is an error and not an answer. Intents are
 * written through encoded_intent, which applies the same value checks and size limit. Changes of
 * several rows run in a WriteTransaction, which an early return undoes.
 */
#include "core/software/operations_table.hpp"

#include "core/records/software_store.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

using records::HeldConnection;
using records::Statement;

// `active` is 1 or NULL, not 0: the queries for finished rows test for NULL, and select_operation
// refuses another integer.
constexpr std::string_view INSERT_ACTIVE =
    "INSERT INTO operations(id,digest,active,intent,outcome) VALUES (?1,?2,1,?3,NULL)";
constexpr std::string_view INSERT_FINISHED =
    "INSERT INTO operations(id,digest,active,intent,outcome) VALUES (?1,?2,NULL,?3,?4)";
constexpr std::string_view SELECT_OPERATION = "SELECT digest,active,intent,outcome FROM operations WHERE id=?1";
// The WHERE clause repeats the whole starting state, so a row already finished, or one with
// another digest, matches nothing; the caller sees 0 changed rows and refuses.
constexpr std::string_view FINISH_OPERATION =
    "UPDATE operations SET active=NULL,outcome=?1 WHERE id=?2 AND digest=?3 AND active=1 AND outcome IS NULL";
constexpr std::string_view SELECT_ACTIVE = "SELECT id,digest FROM operations WHERE active=1";
constexpr std::string_view SELECT_ACTIVE_ROW = "SELECT id FROM operations WHERE active=1";
constexpr std::string_view SELECT_BUSY =
    "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt') OR EXISTS(SELECT 1 FROM operations WHERE active=1)";
constexpr std::string_view SELECT_NON_RECEIPT = "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt')";
// For command `a`, an installation record of `a` does not count, one of `b` does, and a `switch`
// record counts even when its command is `a`.
constexpr std::string_view SELECT_FOREIGN_WORK =
    "SELECT EXISTS(SELECT 1 FROM records WHERE kind != 'receipt' AND (command != ?1 OR kind = 'switch'))";

constexpr std::string_view SELECT_FINISHED_IDS = "SELECT id FROM operations WHERE active IS NULL ORDER BY id";
constexpr std::string_view UPDATE_OWNER = "UPDATE owner SET root=?1 WHERE singleton=1";
constexpr std::string_view UPDATE_FINISHED_INTENT =
    "UPDATE operations SET intent=?1 WHERE id=?2 AND digest=?3 AND active IS NULL";

using records::wrap_store_error;

Result<bool> query_truth(HeldConnection& connection, std::string_view sql,
                         std::initializer_list<StatementParameter> parameters = {}) {
    VSS_TRY(Statement query, prepare_keyed_statement(connection, sql, parameters));
    VSS_TRY(bool row, wrap_store_error(query.step()));
    if (!row || query.column_type(0) != SQLITE_INTEGER) return software_inconsistency_into();
    return query.column_int64(0) != 0;
}

// BEGIN IMMEDIATE now; ROLLBACK when it ends without a COMMIT.
class WriteTransaction {
public:
    static Result<WriteTransaction> begin(HeldConnection& connection) {
        VSS_TRY_VOID(wrap_store_error(records::exec_batch(connection.db(), "BEGIN IMMEDIATE")));
        return WriteTransaction(connection.db());
    }
    // The moved-from object gives up the handle, so its destructor does not roll back the
    // transaction that the new one now holds.
    WriteTransaction(WriteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    WriteTransaction& operator=(WriteTransaction&&) = delete;
    // Also runs on an early return between begin and commit, so a refusal half way leaves no
    // partial change. After commit the handle is null and nothing is done.
    ~WriteTransaction() {
        if (db_ != nullptr) (void)records::exec_batch(db_, "ROLLBACK");
    }
    Result<void> commit() {
        sqlite3* db = std::exchange(db_, nullptr);
        auto committed = records::exec_batch(db, "COMMIT");
        // A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction open, and
        // without this ROLLBACK the connection would stay inside it.
        if (!committed) {
            (void)records::exec_batch(db, "ROLLBACK");
            return std::unexpected(records::map_software_sql_error(committed.error()));
        }
        return {};
    }

private:
    explicit WriteTransaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

Result<std::string> encoded_intent(const Intent& intent) {
    VSS_TRY_VOID(validate_operation_intent(intent));
    std::string text = encode_software_intent(intent);
    // check_stored_row refuses a row above the same limit, so a longer text could be stored but
    // not read back.
    if (text.size() > OPERATION_TEXT_LIMIT) return software_inconsistency_into();
    return text;
}

// One row of the table as it is stored.
struct StoredRow {
    std::string digest;
    bool active = false;
    std::string intent;
    std::optional<std::string> outcome;
};

Result<std::optional<StoredRow>> select_operation(HeldConnection& connection, std::string_view id) {
    VSS_TRY(Statement query, prepare_keyed_statement(connection, SELECT_OPERATION, {{id}}));
    VSS_TRY(bool row, wrap_store_error(query.step()));
    if (!row) return std::optional<StoredRow>();
    int active_type = query.column_type(1);
    int outcome_type = query.column_type(3);
    // SQLite can convert a value when it is read, so the types are tested first: the digest must
    // be TEXT and the intent BLOB, while `active` and `outcome` may be NULL.
    if (query.column_type(0) != SQLITE_TEXT || (active_type != SQLITE_NULL && active_type != SQLITE_INTEGER) ||
        query.column_type(2) != SQLITE_BLOB || (outcome_type != SQLITE_NULL && outcome_type != SQLITE_BLOB)) {
        return software_inconsistency_into();
    }
    StoredRow stored;
    stored.digest = query.column_bytes(0);
    if (active_type == SQLITE_INTEGER) {
        if (query.column_int64(1) != 1) return software_inconsistency_into();
        stored.active = true;
    }
    stored.intent = query.column_bytes(2);
    if (outcome_type == SQLITE_BLOB) stored.outcome = query.column_bytes(3);
    return std::optional<StoredRow>(std::move(stored));
}

// Turns a row into an operation only when its parts agree: the digest with `reference`, `active`
// with the absence of an outcome, the intent's own binding with the reference, and the outcome
// with the intent's kind.
Result<SoftwareOperation> check_stored_row(const StoredRow& row, const OperationReference& reference) {
    if (row.digest != reference.digest || row.intent.size() > OPERATION_TEXT_LIMIT) {
        return software_inconsistency_into();
    }
    // A row is either active without an outcome or finished with one. Active with an outcome and
    // inactive without one are both refused.
    if (row.outcome ? (row.outcome->size() > OPERATION_TEXT_LIMIT || row.active) : !row.active) {
        return software_inconsistency_into();
    }
    VSS_TRY(Intent intent, decode_operation_row(row.intent));
    VSS_TRY_VOID(validate_operation_intent(intent));
    // The intent carries its reference too, so a well-formed intent stored under another
    // operation's id is caught here.
    if (!same_operation_reference(intent.intent.binding, reference)) return software_inconsistency_into();
    SoftwareOperation operation{std::move(intent), std::nullopt};
    if (row.outcome) {
        VSS_TRY(Outcome outcome, decode_operation_outcome(*row.outcome));
        VSS_TRY_VOID(check_outcome_matches_kind(operation.intent.intent.kind, outcome));
        operation.outcome = outcome;
    }
    return operation;
}

// The in-progress record an operation leaves behind is its command's installation or
// removal record; exactly that one row goes.
Result<void> delete_work_record(HeldConnection& connection, const Intent& intent, const SoftwareRecordKey& key) {
    VSS_TRY(SoftwareRecordKeyTexts texts, software_record_key(key));
    bool own_kind = key.kind == SoftwareRecordKind::removal || key.kind == SoftwareRecordKind::installation;
    // The key comes from the caller, so it is held against the loaded intent: a key of another
    // command would delete that command's record.
    if (!own_kind || texts.command != intent.intent.command) return software_inconsistency_into();
    VSS_TRY(int deleted, delete_record_row(connection, texts));
    if (deleted != 1) return software_inconsistency_into();
    return {};
}

// The receipt of the version a removal took out, and only that one.
Result<void> delete_removed_receipt(HeldConnection& connection, const Intent& intent, const SoftwareRecordKey& key) {
    VSS_TRY(SoftwareRecordKeyTexts texts, software_record_key(key));
    if (key.kind != SoftwareRecordKind::receipt || intent.intent.kind != IntentKind::remove ||
        texts.command != intent.intent.command || texts.version != intent.intent.version) {
        return software_inconsistency_into();
    }
    VSS_TRY(int deleted, delete_record_row(connection, texts));
    if (deleted != 1) return software_inconsistency_into();
    return {};
}

}  // namespace

Result<bool> software_store_busy(HeldConnection& connection) { return query_truth(connection, SELECT_BUSY); }

Result<bool> non_receipt_records_exist(HeldConnection& connection) {
    return query_truth(connection, SELECT_NON_RECEIPT);
}

Result<bool> foreign_work_exists(HeldConnection& connection, std::string_view command) {
    VSS_TRY(bool found, query_truth(connection, SELECT_FOREIGN_WORK, {{command}}));
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    return found;
}

Result<void> insert_active_operation(int prefix_fd, const Intent& intent) {
    VSS_TRY(std::string text, encoded_intent(intent));
    VSS_TRY(HeldConnection connection, open_software_records_writable(prefix_fd));
    {
        VSS_TRY(WriteTransaction transaction, WriteTransaction::begin(connection));
        // Asked after BEGIN IMMEDIATE has taken the write lock, so no other connection can add
        // work between the answer and the INSERT; asked earlier, two admissions could both find
        // the store free.
        VSS_TRY(bool busy, software_store_busy(connection));
        if (busy) return software_inconsistency_into();
        const OperationReference& binding = intent.intent.binding;
        VSS_TRY_VOID(
            run_keyed_statement(connection, INSERT_ACTIVE, {{binding.id}, {binding.digest}, {text, true}}));
        VSS_TRY_VOID(transaction.commit());
    }
    return records::check_transaction_guard(connection.held());
}

Result<void> insert_finished_operation(int prefix_fd, const Intent& intent) {
    VSS_TRY_VOID(validate_operation_intent(intent));
    // A cancelled outcome does not go with an install: check_outcome_matches_kind would refuse
    // such a row when it is read.
    if (intent.intent.kind == IntentKind::install) return software_inconsistency_into();
    VSS_TRY(std::string text, encoded_intent(intent));
    const std::string outcome = encode_operation_outcome(OutcomeCancelled{});
    VSS_TRY(HeldConnection connection, open_software_records_writable(prefix_fd));
    const OperationReference& binding = intent.intent.binding;
    // A single INSERT is its own transaction in SQLite. The row is finished from the start, so it
    // does not make the store busy.
    VSS_TRY_VOID(run_keyed_statement(connection, INSERT_FINISHED,
                                         {{binding.id}, {binding.digest}, {text, true}, {outcome, true}}));
    return records::check_transaction_guard(connection.held());
}

// No store and no row of that id both give an empty answer. A row with the id but another digest
// is an error, so a caller cannot mistake an id already in use for a free one.
Result<std::optional<SoftwareOperation>> load_software_operation(int prefix_fd, const OperationReference& reference) {
    using Answer = std::optional<SoftwareOperation>;
    VSS_TRY_VOID(check_operation_reference(reference));
    VSS_TRY(std::optional<HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) return Answer();
    VSS_TRY(std::optional<StoredRow> row, select_operation(*connection, reference.id));
    VSS_TRY_VOID(records::check_transaction_guard(connection->held()));
    if (!row) return Answer();
    VSS_TRY(SoftwareOperation operation, check_stored_row(*row, reference));
    return Answer(std::move(operation));
}

Result<std::optional<SoftwareOperation>> load_software_operation_of_id(int prefix_fd, const std::string& id) {
    using Answer = std::optional<SoftwareOperation>;
    VSS_TRY(std::optional<HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) return Answer();
    VSS_TRY(std::optional<StoredRow> row, select_operation(*connection, id));
    VSS_TRY_VOID(records::check_transaction_guard(connection->held()));
    if (!row) return Answer();
    // The digest comes from the row itself, so check_stored_row's comparison with it cannot fail;
    // the binding inside the intent is what confirms it.
    const OperationReference reference{id, row->digest};
    VSS_TRY_VOID(check_operation_reference(reference));
    VSS_TRY(SoftwareOperation operation, check_stored_row(*row, reference));
    return Answer(std::move(operation));
}

// Finishes an active operation and, in the same transaction, deletes its work record and the
// receipt of a removed version and writes one further record, each if given. A refusal at one of
// these steps returns before the commit, so the operation stays active with its records as they
// were.
Result<void> complete_software_operation(int prefix_fd, const OperationReference& reference,
                                         const std::optional<SoftwareRecordKey>& key, const Outcome& outcome,
                                         const std::optional<SoftwareRecordKey>& removed_receipt,
                                         const std::optional<RecordPut>& also) {
    VSS_TRY(std::optional<SoftwareOperation> loaded, load_software_operation(prefix_fd, reference));
    if (!loaded || loaded->outcome) return software_inconsistency_into();
    VSS_TRY_VOID(check_outcome_matches_kind(loaded->intent.intent.kind, outcome));
    const std::string text = encode_operation_outcome(outcome);
    if (text.size() > OPERATION_TEXT_LIMIT) return software_inconsistency_into();
    VSS_TRY(HeldConnection connection, open_software_records_writable(prefix_fd));
    {
        VSS_TRY(WriteTransaction transaction, WriteTransaction::begin(connection));
        // The load above used a connection of its own, and the row may have changed since. The
        // statement tests again that it is active, and a count other than 1 stops the completion.
        VSS_TRY(int finished, run_keyed_statement(connection, FINISH_OPERATION,
                                                      {{text, true}, {reference.id}, {reference.digest}}));
        if (finished != 1) return software_inconsistency_into();
        if (key) VSS_TRY_VOID(delete_work_record(connection, loaded->intent, *key));
        if (removed_receipt) VSS_TRY_VOID(delete_removed_receipt(connection, loaded->intent, *removed_receipt));
        if (also) VSS_TRY_VOID(upsert_software_record(connection, *also));
        // Asked last, so that it sees the deletions and `also` as well. An installation record
        // that `key` did not name, or an `also` that is not a receipt, fails here and undoes the
        // rest.
        VSS_TRY(bool left, non_receipt_records_exist(connection));
        if (left) return software_inconsistency_into();
        VSS_TRY_VOID(transaction.commit());
    }
    return records::check_transaction_guard(connection.held());
}

Result<std::optional<OperationReference>> read_active_operation(HeldConnection* connection) {
    using Answer = std::optional<OperationReference>;
    if (connection == nullptr) return Answer();
    OperationReference reference;
    {
        VSS_TRY(Statement query, prepare_keyed_statement(*connection, SELECT_ACTIVE, {}));
        VSS_TRY(bool row, wrap_store_error(query.step()));
        VSS_TRY_VOID(records::check_transaction_guard(connection->held()));
        if (!row) return Answer();
        if (query.column_type(0) != SQLITE_TEXT || query.column_type(1) != SQLITE_TEXT) {
            return software_inconsistency_into();
        }
        reference = OperationReference{query.column_bytes(0), query.column_bytes(1)};
    }
    VSS_TRY_VOID(check_operation_reference(reference));
    return Answer(std::move(reference));
}

Result<std::optional<Intent>> read_active_intent(HeldConnection& connection) {
    std::string id;
    {
        VSS_TRY(Statement query, prepare_keyed_statement(connection, SELECT_ACTIVE_ROW, {}));
        VSS_TRY(bool row, wrap_store_error(query.step()));
        VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
        if (!row) return std::optional<Intent>();
        if (query.column_type(0) != SQLITE_TEXT) return software_inconsistency_into();
        id = query.column_bytes(0);
    }
    VSS_TRY(std::optional<StoredRow> stored, select_operation(connection, id));
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    if (!stored || !stored->active) return software_inconsistency_into();
    VSS_TRY(SoftwareOperation operation, check_stored_row(*stored, OperationReference{id, stored->digest}));
    return std::optional<Intent>(std::move(operation.intent));
}

// Tells whether the store differs from what the caller expects. Work records always count as
// pending; otherwise the active operation is compared with `expected`, and the answer is false
// only when both are absent or both are the same.
Result<bool> software_operation_pending(int prefix_fd, const std::optional<OperationReference>& expected) {
    VSS_TRY(std::optional<HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) return expected.has_value();
    VSS_TRY(bool work, non_receipt_records_exist(*connection));
    VSS_TRY_VOID(records::check_transaction_guard(connection->held()));
    if (work) return true;
    VSS_TRY(std::optional<OperationReference> active, read_active_operation(&*connection));
    if (!active && !expected) return false;
    // Active {a, d1} against expected {a, d1} gives false; against {a, d2}, or against none, it
    // gives true.
    if (active && expected && same_operation_reference(*active, *expected)) return false;
    return true;
}

// Returns the finished operations in the order of their ids. One row that fails its checks fails
// the whole call, so a caller does not get a shortened list.
Result<std::vector<SoftwareOperation>> finished_operations(HeldConnection& connection) {
    std::vector<std::string> ids;
    {
        VSS_TRY(Statement query, prepare_keyed_statement(connection, SELECT_FINISHED_IDS, {}));
        while (true) {
            VSS_TRY(bool row, wrap_store_error(query.step()));
            if (!row) break;
            if (query.column_type(0) != SQLITE_TEXT) return software_inconsistency_into();
            ids.push_back(query.column_bytes(0));
        }
    }
    std::vector<SoftwareOperation> rows;
    for (const std::string& id : ids) {
        VSS_TRY(std::optional<StoredRow> stored, select_operation(connection, id));
        if (!stored || stored->active) return software_inconsistency_into();
        VSS_TRY(SoftwareOperation operation, check_stored_row(*stored, OperationReference{id, stored->digest}));
        rows.push_back(std::move(operation));
    }
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    return rows;
}

// Rewrites the owner's root, the given receipts and the given finished intents together, so that
// the store does not end up with some of them new and some old. An intent's binding picks its row
// and must be unchanged; its other members may differ.
Result<void> record_prefix_identities(HeldConnection& connection, const std::string& owner_root,
                                      const std::vector<RecordPut>& receipts, const std::vector<Intent>& finished) {
    {
        VSS_TRY(WriteTransaction transaction, WriteTransaction::begin(connection));
        VSS_TRY(bool busy, software_store_busy(connection));
        if (busy) return software_inconsistency_into();
        VSS_TRY(int owner, run_keyed_statement(connection, UPDATE_OWNER, {{owner_root}}));
        if (owner != 1) return software_inconsistency_into();
        for (const RecordPut& receipt : receipts) {
            if (receipt.key.kind != SoftwareRecordKind::receipt) return software_inconsistency_into();
            VSS_TRY_VOID(upsert_software_record(connection, receipt));
        }
        for (const Intent& intent : finished) {
            VSS_TRY(std::string text, encoded_intent(intent));
            const OperationReference& binding = intent.intent.binding;
            VSS_TRY(int updated,
                    run_keyed_statement(connection, UPDATE_FINISHED_INTENT, {{text, true}, {binding.id}, {binding.digest}}));
            // A count of 0 means that the binding matches no finished row; returning here also
            // undoes the owner and the receipts already written.
            if (updated != 1) return software_inconsistency_into();
        }
        VSS_TRY_VOID(transaction.commit());
    }
    return records::check_transaction_guard(connection.held());
}

}  // namespace vss::core::software
