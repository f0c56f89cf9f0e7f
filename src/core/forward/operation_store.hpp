#pragma once
// The rows of the forward operation store and the moves between their phases. Each move
// is one guarded statement that must change exactly one row, or one BEGIN IMMEDIATE
// transaction of such statements: any other count, a failed statement or an encoding over
// 8 MiB refuses with the forward failure, the transaction is rolled back, and the store
// holds exactly what it held before.
//
//   (none)   --begin-->              prepared | applying     (admission, with its changes)
//   prepared --set_operation_stage--> prepared (stage recorded once)
//   prepared --set_operation_applying--> applying (needs the stage)
//   applying --set_operation_stage--> applying (stage recorded once)
//   prepared, applying, finishing --replace_operation_stage--> the same phase, with the
//                                   identity of a stage directory made again (and the
//                                   landings it named forgotten)
//   prepared, applying --rewrite_operation_changes--> the same phase, changes made again
//                                   over the user's edits
//   applying --mark_changes_landed--> applying, changes seen in their new state marked
//   applying --set_operation_finishing--> finishing (two closing changes, the outcome)
//   finishing --set_operation_completed--> completed (changes deleted, the context the
//                                   caller's record of what was applied, else "{}")
//   prepared, or applying without a stage --record_operation_cancelled--> completed
//   (none)   --insert_cancelled_operation--> completed
//
// A completed row is never changed again. Callers hold the target lock and the store's
// directory exclusively.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/provider_error.hpp"
#include "core/forward/admission.hpp"
#include "core/forward/change_records.hpp"
#include "core/json/value.hpp"
#include "core/records/held_connection.hpp"

namespace vss::core::forward {

// At most this many change rows per operation; admission leaves room for the two closing
// changes that finishing appends.
inline constexpr std::size_t OPERATION_CHANGE_LIMIT = 8192;
inline constexpr std::size_t OPERATION_PAYLOAD_LIMIT = 100663296;  // 96 MiB

// One bound parameter: a text, a blob (an empty one stays a zero-length blob), an integer
// or NULL.
struct SqlText {
    std::string_view text;
};
struct SqlBlob {
    std::string_view bytes;
};
using SqlParam = std::variant<SqlText, SqlBlob, std::int64_t, std::nullptr_t>;

// Runs one statement with its parameters bound by number and answers the rows it changed.
Result<int> execute_statement(sqlite3* db, std::string_view sql, std::span<const SqlParam> params);

// Ends a write transaction: COMMIT when `statements` succeeded (then the guard again),
// else ROLLBACK (its own failure dropped) and the first failure.
Result<void> finish_store_transaction(records::HeldConnection& store, Result<void> statements);

// BEGIN IMMEDIATE, the body, finish_store_transaction.
template <class Body>
Result<void> run_store_transaction(records::HeldConnection& store, Body&& body) {
    VSS_TRY_VOID(execute_statement(store.db(), "BEGIN IMMEDIATE", {}));
    return finish_store_transaction(store, body());
}

Result<void> count_active_operations(records::HeldConnection& store);

// The changes at sequences start, start+1, ... (inside the caller's transaction).
Result<void> insert_operation_changes(records::HeldConnection& store, std::string_view id, std::size_t start,
                                      std::span<const ForwardChange> changes);

Result<void> set_operation_stage(records::HeldConnection& store, std::string_view id, const IdentityPair& stage);
// The stage directory of an open operation was gone (or is an empty one in its place):
// the one made again, whose identity is `stage`, is the operation's stage from now on, and
// `forgotten` (the changes whose landings named staging files of the old one, now without
// them) are written anew, in one transaction.
Result<void> replace_operation_stage(records::HeldConnection& store, std::string_view id, const IdentityPair& recorded,
                                     const IdentityPair& stage, std::span<const SequencedChange> forgotten);
// Writes each change anew at its sequence (its metadata and payload), in one transaction,
// while the operation is open and prepared or applying. The path stays; the caller keeps
// the list within admission's bounds.
Result<void> rewrite_operation_changes(records::HeldConnection& store, std::string_view id,
                                       std::span<const SequencedChange> changes);
// Marks each change as landed (its metadata alone written anew, with the mark), in one
// transaction, while the operation applies: the program has seen its path in the change's
// new state. The content recorded stays as it is.
Result<void> mark_changes_landed(records::HeldConnection& store, std::string_view id,
                                 std::span<const SequencedChange> changes);
// The number of change rows an operation holds.
Result<std::int64_t> count_changes(sqlite3* db, std::string_view id);
Result<void> set_operation_applying(records::HeldConnection& store, std::string_view id);
Result<void> set_operation_finishing(records::HeldConnection& store, std::string_view id,
                                     std::span<const ForwardChange> closing, const json::Value& outcome);
Result<void> set_operation_completed(records::HeldConnection& store, std::string_view id,
                                     const json::Value& context = json::Value::object());

// Inserts the operation (phase 'prepared' with `prepare`, else 'applying') and its
// changes in one transaction, after checking that no operation is active. With `prepare`
// a version-1 store is first migrated to version 2 in a transaction of its own, which
// stays committed even when the insertion is then refused.
Result<void> begin_forward_operation(records::HeldConnection& store, const Admission& admission,
                                     const json::Value& context, std::span<const ForwardChange> changes, bool prepare);

// Inside the caller's transaction: the version-2 operations table (which admits
// 'prepared') replaces the version-1 one, rows kept, and user_version becomes 2.
Result<void> migrate_operations_v2(records::HeldConnection& store);
Result<void> set_user_version(records::HeldConnection& store, int version);

// A prepared row, or an applying one without a stage, of this plan digest becomes
// completed with the cancelled answer; its changes are deleted.
Result<void> record_operation_cancelled(records::HeldConnection& store, const Admission& admission,
                                        const json::Value& answer);
// An id the store never saw is recorded as completed with the cancelled answer.
Result<void> insert_cancelled_operation(records::HeldConnection& store, const Admission& admission,
                                        const json::Value& answer);

}  // namespace vss::core::forward
