#pragma once
// plan-operation: one requested operation on one target turned into an exact, digested
// plan that the caller may approve and hand back to apply-operation. It writes nothing,
// not even the target's state directory, and takes no lock: apply measures the target
// again under the lock.
//
// Order of the checks, the first failure being the answer:
//   1. the recovery mode (before the target is even resolved);
//   2. the recovery gate: a published journal, a forward transaction directory or an
//      incomplete backup slot refuses with recovery_required;
//   3. what the request alone shows to be wrong: flags that do not belong to the
//      operation, a scope without a projection profile, a permission profile not offered,
//      an expiry of the wrong shape;
//   4. the measurement of the target (managed scope, recorded paths, capture mode and
//      native binding, the expected target digest, facts and profile) and whether the
//      owned paths can be captured;
//   5. the operation's planner, then the plan invariants and the answer.
// The answer is the plan-operation response: state "planned", the plan digest, the
// effects, the expected target digest and the plan artifact.

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/provider_command.hpp"

namespace vss::engine {

core::WireResult<core::json::Value> plan_operation(const protocol::PlanOperationRequest& request);

}  // namespace vss::engine
