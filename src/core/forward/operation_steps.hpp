#pragma once
// The request path of a forward operation through its store, once the session is open:
// classification of a request against what the store holds, admission (recording the
// operation with its changes after checking the target against each of them),
// preparation, the move to applying, cancellation, finishing, completion and the settling
// of what a completed operation leaves in the state directory.
//
// Sequence of a direct run: classify -> (new) record_forward_operation without the
// prepare flag, or (prepared) mark_operation_applying -> read_transaction_directory ->
// finish_forward_operation with the two closing changes and the outcome ->
// read_transaction_directory again, which carries the closing changes into the target ->
// complete_forward_operation, which requires every change applied and the transaction
// directory empty, and answers the outcome. Each step re-checks the target and the
// recorded changes before it writes; a refusal leaves the store as it was. Refusals are
// the forward failure; the checks of the session, the held directory and the loaders
// pass their own on.

#include <functional>
#include <optional>
#include <span>

#include "core/error/provider_error.hpp"
#include "core/forward/admission.hpp"
#include "core/forward/change_records.hpp"
#include "core/forward/forward_store.hpp"
#include "core/forward/operation_loader.hpp"
#include "core/forward/target_observation.hpp"
#include "core/json/value.hpp"

namespace vss::core::forward {

// Admission's bounds on a change list: 8190 changes, valid and distinct paths, each
// content within 32 MiB and mode 0o400..0o777, 64 MiB of content in all.
inline constexpr std::size_t ADMISSION_CHANGE_LIMIT = 8190;
inline constexpr std::uint64_t ADMISSION_CONTENT_LIMIT = 67108864;

enum class RequestClassKind { fresh, prepared, applying, finishing, completed, cancelled };

struct RequestClass {
    RequestClassKind kind = RequestClassKind::fresh;
    std::optional<ForwardOperation> row;   // prepared, applying
    std::optional<json::Value> outcome;    // completed, cancelled
};

Result<void> check_forward_change_limits(std::span<const ForwardChange> changes);

Result<RequestClass> classify_forward_request(ForwardSession& session, const Admission& admission);

// Checks the target against every change (and that no journal or transaction directory
// is there), then begins the operation: prepared with `prepare`, else applying.
Result<void> record_forward_operation(ForwardSession& session, const Admission& admission, const json::Value& context,
                                      std::span<const ForwardChange> changes, bool prepare);

// The entry of an apply with --prepare: the prepared answer, or a completed operation's
// recorded outcome.
Result<json::Value> admit_forward_operation(ForwardSession& session, const Admission& admission,
                                            std::span<const ForwardChange> changes, const json::Value& context);

// A prepared operation still as recorded (with `remake`, its changes whose paths the user
// changed since made again over them and recorded): the prepared answer.
Result<json::Value> prepare_forward_operation(ForwardSession& session, const Admission& admission,
                                              const ChangeRemaker* remake = nullptr);
// prepare_forward_operation, then the move to applying.
Result<void> mark_operation_applying(ForwardSession& session, const Admission& admission,
                                     const ChangeRemaker* remake = nullptr);

// The store side of a cancellation (the request's plan already bound and the session
// open): records the operation as completed with the cancelled answer, which it returns.
// An operation that cannot have written the target yet (prepared, or applying without a
// stage) is cancelled whatever its governed files hold now, and nothing of them is read
// or written; an applying one with a stage, or a finishing one, is refused.
Result<json::Value> cancel_recorded_operation(ForwardSession& session, const Admission& admission);

Result<void> finish_forward_operation(ForwardSession& session, const Admission& admission,
                                      std::span<const ForwardChange> closing, const json::Value& outcome);
// What the completed row keeps as its context, from the row's own context and the changes
// of the target's (without the closing ones); with none, "{}".
using CompletedContext =
    std::function<json::Value(const json::Value& row_context, std::span<const ForwardChange> changes)>;
Result<json::Value> complete_forward_operation(ForwardSession& session, const Admission& admission,
                                               const CompletedContext& record = {});

Result<void> settle_operation_leftovers(ForwardSession& session, const ForwardOperation& row);

// check_forward_session, then the observation of a path beneath the target.
Result<TargetObservation> check_forward_target_file(ForwardSession& session, const std::string& path);

}  // namespace vss::core::forward
