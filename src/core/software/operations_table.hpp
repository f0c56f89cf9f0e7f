#pragma once
// The operations table of a prefix's software records store: one row per software
// operation, Active (active = 1, no outcome) from admission until it is finished, then
// Finished (active null, its Outcome stored) for good. At most one row is active, and a
// store that records any in-progress work (a record other than a receipt) or an active row
// admits no new operation.
//
// Every call opens its own connection and closes it before returning. Writing transactions
// begin with BEGIN IMMEDIATE and are rolled back on any failure before COMMIT, leaving rows
// and records as they were; a guard failure after COMMIT is reported although the change
// is committed. Failures are the software inconsistency error (with the store's error as
// source where a statement failed); those of opening the store, of key, reference and
// intent checks and of the guard pass through unchanged.

#include <optional>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"
#include "core/software/operation_intent.hpp"
#include "core/software/operation_reference.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

// The bound of an intent or outcome text, on writing and on reading.
inline constexpr std::size_t OPERATION_TEXT_LIMIT = 32768;

inline constexpr std::string_view OPERATION_PENDING_MESSAGE =
    "a software operation is pending; a new plan cannot recover or replace its recorded operation";

struct SoftwareOperation {
    Intent intent;
    std::optional<Outcome> outcome;  // present once finished
};

// Records the admitted operation as the one active row.
Result<void> insert_active_operation(int prefix_fd, const Intent& intent);

// Records a cancelled update or removal that was never admitted as finished at once.
Result<void> insert_finished_operation(int prefix_fd, const Intent& intent);

// The row of the reference, every value checked; nullopt when the store or the row is
// absent. A row under the same id with another digest is refused.
Result<std::optional<SoftwareOperation>> load_software_operation(int prefix_fd, const OperationReference& reference);

// The row recorded under the operation id, whichever plan digest it holds, every value
// checked; nullopt when the store or the row is absent.
Result<std::optional<SoftwareOperation>> load_software_operation_of_id(int prefix_fd, const std::string& id);

// Finishes the active row of the reference with the outcome and, when a key is given (the
// command's installation or removal record), deletes that record, in one transaction. A
// removal passes the receipt of the version it removed as `removed_receipt`, which the same
// transaction deletes, so that the receipt never goes without the removal's end.
// `also`, when given, is put in the same transaction (an installation's receipt).
Result<void> complete_software_operation(int prefix_fd, const OperationReference& reference,
                                         const std::optional<SoftwareRecordKey>& key, const Outcome& outcome,
                                         const std::optional<SoftwareRecordKey>& removed_receipt = std::nullopt,
                                         const std::optional<RecordPut>& also = std::nullopt);

// The reference of the active row, if any; a store that is absent has none.
Result<std::optional<OperationReference>> read_active_operation(records::HeldConnection* connection);

// The Intent of the active row, every value checked; none when no row is active.
Result<std::optional<Intent>> read_active_intent(records::HeldConnection& connection);

// True when the store records work other than the expected operation: an in-progress
// record, an active row other than the expected one, or (expecting one) no store or no
// active row at all.
Result<bool> software_operation_pending(int prefix_fd, const std::optional<OperationReference>& expected);

// A record other than a receipt, or an active row.
Result<bool> software_store_busy(records::HeldConnection& connection);
// A record other than a receipt.
Result<bool> non_receipt_records_exist(records::HeldConnection& connection);
// In-progress work that is not the command's own: a record of another command, or any
// switch record (the transaction guard checked after the query).
Result<bool> foreign_work_exists(records::HeldConnection& connection, std::string_view command);

// Every finished row, every value checked, in the order of their ids.
Result<std::vector<SoftwareOperation>> finished_operations(records::HeldConnection& connection);

// The identities of a prefix put back from a copy recorded anew (copied_prefix.hpp), in one
// transaction on a writable connection, while nothing is in progress: the owner row's root
// text, each receipt given (replaced whole), and the intent of each finished row given.
Result<void> record_prefix_identities(records::HeldConnection& connection, const std::string& owner_root,
                                      const std::vector<RecordPut>& receipts, const std::vector<Intent>& finished);

}  // namespace vss::core::software
