/*
 * Turns the stored form of one forward operation back into checked values: its row, its numbered
 * changes with their payloads, and the transaction journal. Types, sizes and digests are tested on
 * the way, and a mismatch ends the load with a refusal rather than a partial result. The change
 * loader feeds the verification, which compares the recorded before-states with what the target's
 * files hold now and can collect remade changes for the caller to store. The store loaders first
 * need the held directory's guard to pass; the file readers need a session that still checks out.
 */
#include "core/forward/operation_loader.hpp"

#include <array>

#include "core/digest/sha256.hpp"
#include "core/forward/forward_error.hpp"
#include "core/forward/operation_store.hpp"
#include "core/forward/target_observation.hpp"
#include "core/records/held_directory.hpp"

namespace vss::core::forward {

namespace {

// The order here is the index order decode_transaction_journal reads by, so a member moved here
// must move there as well. The two entries marked true are the ones it reads through
// optional_record_text, where null is accepted.
constexpr std::array<RecordMember, 8> JOURNAL_MEMBERS = {{{"schema_version"},
                                                          {"phase"},
                                                          {"operation_id"},
                                                          {"operation"},
                                                          {"plan_digest"},
                                                          {"target_precondition_digest"},
                                                          {"backup_ref", true},
                                                          {"target_scope", true}}};

Result<std::optional<std::string>> optional_record_text(const json::Value& value) {
    if (value.is_null()) return std::optional<std::string>();
    VSS_TRY(std::string text, record_text(value));
    return std::optional<std::string>(std::move(text));
}

// The schema version is decoded but not judged here; read_transaction_journal compares it
// afterwards. A phase other than the two known words refuses.
Result<Journal> decode_transaction_journal(const json::Value& value) {
    VSS_TRY(std::vector<const json::Value*> members, record_members(value, JOURNAL_MEMBERS));
    Journal journal;
    VSS_TRY(journal.schema_version, record_u32(*members[0]));
    VSS_TRY(std::string phase, record_text(*members[1]));
    if (phase == "prepared") {
        journal.phase = JournalPhase::prepared;
    } else if (phase == "committed") {
        journal.phase = JournalPhase::committed;
    } else {
        return forward_refusal();
    }
    VSS_TRY(journal.operation_id, record_text(*members[2]));
    VSS_TRY(journal.operation, record_text(*members[3]));
    VSS_TRY(journal.plan_digest, record_text(*members[4]));
    VSS_TRY(journal.target_precondition_digest, record_text(*members[5]));
    VSS_TRY(journal.backup_ref, optional_record_text(*members[6]));
    VSS_TRY(journal.target_scope, optional_record_text(*members[7]));
    return journal;
}

// The type is tested before the value because SQLite would convert another type to an integer,
// turning text such as 'x' into 0, which would pass for the first sequence.
bool sequence_matches(const records::Statement& row, std::int64_t expected) {
    if (row.column_type(0) != SQLITE_INTEGER) return false;
    std::int64_t sequence = row.column_int64(0);
    return sequence >= 0 && sequence < static_cast<std::int64_t>(OPERATION_CHANGE_LIMIT) && sequence == expected;
}

}  // namespace

Result<std::optional<ForwardOperation>> load_forward_operation(records::HeldConnection& store,
                                                               const Admission& admission) {
    VSS_TRY_VOID(records::check_transaction_guard(store.held()));
    VSS_TRY(records::Statement query,
            forward_sql(records::Statement::prepare(
                store.db(), "SELECT digest,admission,context,stage,phase,outcome FROM operations WHERE id=?1")));
    VSS_TRY_VOID(forward_sql(query.bind_text(1, admission.operation_id)));
    VSS_TRY(bool row, forward_sql(query.step()));
    if (!row) return std::optional<ForwardOperation>();
    auto nullable_blob = [&](int column) { return query.column_type(column) == SQLITE_BLOB || query.column_type(column) == SQLITE_NULL; };
    // Types are settled before a value is read, since SQLite converts silently on reading and
    // leaves the reported type undefined after a conversion. Stage and outcome may be NULL; the
    // other four columns may not.
    if (query.column_type(0) != SQLITE_TEXT || query.column_type(1) != SQLITE_BLOB ||
        query.column_type(2) != SQLITE_BLOB || !nullable_blob(3) || query.column_type(4) != SQLITE_TEXT ||
        !nullable_blob(5)) {
        return forward_refusal("a column of the operation row has the wrong type");
    }
    if (query.column_bytes(0) != admission.plan_digest) return forward_refusal();
    std::string stored_admission = query.column_bytes(1);
    if (stored_admission.size() > RECORD_BYTE_LIMIT) return forward_refusal();
    VSS_TRY(Admission stored, decode_admission(stored_admission));
    // An equal digest is not enough: a known operation id whose admission differs in some other
    // way is refused, not answered as a missing row.
    if (stored != admission) return forward_refusal();

    ForwardOperation operation;
    operation.admission = std::move(stored);
    operation.phase = query.column_bytes(4);
    if (query.column_type(5) != SQLITE_NULL) {
        VSS_TRY(json::Value outcome, decode_json_blob(query.column_bytes(5)));
        operation.outcome = std::move(outcome);
    }
    // Callers in the operation steps dereference the outcome of a completed row without testing
    // it, so they depend on this check.
    if (operation.phase == "completed" && !operation.outcome) return forward_refusal();
    VSS_TRY(operation.context, decode_json_blob(query.column_bytes(2)));
    if (query.column_type(3) != SQLITE_NULL) {
        VSS_TRY(IdentityPair stage, decode_owner_identity(query.column_bytes(3)));
        operation.stage = stage;
    }
    return std::optional<ForwardOperation>(std::move(operation));
}

Result<std::vector<ForwardChange>> load_operation_changes(records::HeldConnection& store, std::string_view id) {
    VSS_TRY_VOID(records::check_transaction_guard(store.held()));
    // The limit is one row above the 8192 allowed, so that a surplus row is fetched and refused by
    // sequence_matches instead of being cut off unseen.
    VSS_TRY(records::Statement query,
            forward_sql(records::Statement::prepare(
                store.db(), "SELECT sequence,metadata,payload FROM changes WHERE operation=?1 ORDER BY sequence LIMIT 8193")));
    VSS_TRY_VOID(forward_sql(query.bind_text(1, id)));
    std::vector<ForwardChange> changes;
    std::uint64_t total = 0;
    while (true) {
        VSS_TRY(bool row, forward_sql(query.step()));
        if (!row) return changes;
        int payload_type = query.column_type(2);
        if (query.column_type(1) != SQLITE_BLOB || (payload_type != SQLITE_BLOB && payload_type != SQLITE_NULL)) {
            return forward_refusal("a column of the change row has the wrong type");
        }
        // The number of changes loaded so far is the sequence expected next. Rows 0, 1, 3 refuse
        // at the third, where 2 is expected; callers can therefore use a sequence as an index into
        // the vector.
        if (!sequence_matches(query, static_cast<std::int64_t>(changes.size()))) return forward_refusal();
        std::string metadata_bytes = query.column_bytes(1);
        if (metadata_bytes.size() > RECORD_BYTE_LIMIT) return forward_refusal();
        VSS_TRY(Metadata metadata, decode_metadata(metadata_bytes));
        ForwardChange change{std::move(metadata.path), std::move(metadata.before), std::nullopt, metadata.landing,
                             metadata.landed};
        // A removal lands without a staging file, a write only through one.
        if (metadata.landing && (*metadata.landing == REMOVAL_LANDING) != !metadata.after) return forward_refusal();
        // No recorded after-state means a removal, whose payload must be NULL. An empty file is a
        // write and needs a zero-length blob, so the two can't be confused.
        if (!metadata.after) {
            if (payload_type != SQLITE_NULL) return forward_refusal();
        } else {
            if (payload_type != SQLITE_BLOB) return forward_refusal();
            std::string payload = query.column_bytes(2);
            const RecordedAfter& after = *metadata.after;
            if (payload.size() != after.length || payload.size() > CHANGE_CONTENT_LIMIT ||
                sha256_digest_text(payload) != after.digest) {
                return forward_refusal();
            }
            total += payload.size();
            if (total > OPERATION_PAYLOAD_LIMIT) return forward_refusal();
            VSS_TRY(change.after, make_change_content(std::move(payload), after.mode));
        }
        changes.push_back(std::move(change));
    }
}

Result<std::vector<SequencedChange>> verify_operation_changes(ForwardSession& session, std::string_view id,
                                                              const ChangeRemaker* remake) {
    VSS_TRY(std::vector<ForwardChange> changes, load_operation_changes(session.connection, id));
    std::vector<SequencedChange> remade;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const ForwardChange& change = changes[i];
        VSS_TRY_VOID(check_forward_session(session));
        VSS_TRY(TargetObservation observed, verify_recorded_file(session.target_base(), change.path));
        if (unchanged_since_recorded(observed.observation(), change.before)) continue;
        // A change that already carries a landing or landed mark is refused even with a remaker,
        // as is a changed path when there is none.
        if (remake == nullptr || change.landing || change.landed) return forward_refusal();
        VSS_TRY(ForwardChange again, (*remake)(change, observed));
        // The remade change must keep its path and start from the very observation just taken.
        if (again.path != change.path || !same_observation(again.before, observed.observation())) {
            return forward_refusal();
        }
        again.landing.reset();
        // i is also the stored sequence, because the loader accepts no gaps, so the caller can put
        // the change back in its own place.
        remade.push_back({i, std::move(again)});
    }
    return remade;
}

Result<std::optional<Journal>> read_transaction_journal(ForwardSession& session) {
    VSS_TRY_VOID(check_forward_session(session));
    VSS_TRY(TargetObservation observed, verify_recorded_file(session.state_base(), std::string(JOURNAL_FILE_NAME)));
    if (!observed.file) return std::optional<Journal>();
    const std::string& bytes = observed.file->bytes;
    if (bytes.size() > TRANSACTION_JOURNAL_LIMIT) return forward_refusal();
    VSS_TRY(json::Value parsed, parse_record(bytes));
    VSS_TRY(Journal journal, decode_transaction_journal(parsed));
    if (journal.schema_version != JOURNAL_SCHEMA_VERSION) return forward_refusal();
    // The decoded journal is encoded again and must equal what was parsed, so a file that
    // encode_journal would write differently is refused even if it decodes.
    auto encoded = encode_journal(journal);
    if (!encoded) return std::unexpected(map_journal_encoding_error(std::move(encoded.error())));
    if (!(*encoded == parsed)) return forward_refusal();
    return std::optional<Journal>(std::move(journal));
}

}  // namespace vss::core::forward
