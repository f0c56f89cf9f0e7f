#include "engine/executor/provider_executor.hpp"

#include <string>
#include <variant>

#include "core/descriptor/harness_descriptor.hpp"
#include "engine/bundle/bundle_validation.hpp"
#include "engine/executor/apply_command.hpp"
#include "engine/executor/provider_info.hpp"
#include "engine/planning/plan_operation.hpp"
#include "engine/recovery/recover_operation.hpp"
#include "engine/software/launch.hpp"
#include "engine/status/status_command.hpp"

namespace vss::engine {

namespace {

using core::json::Value;
using core::WireResult;

// A rejected bundle is part of the answer, not a refusal of the command; the target is
// not read, and the bundle is checked for no particular scope.
WireResult<Value> run_validate_bundle(const protocol::ValidateBundleRequest& request) {
    auto outcome = validate_bundle_v2(core::harness_descriptor(), request.claim, RequestedScope::any);
    return validate_bundle_answer(request.claim, outcome);
}

WireResult<Value> run_plan_operation(const protocol::PlanOperationRequest& r) { return plan_operation(r); }

WireResult<Value> run_apply_operation(const protocol::ApplyOperationRequest& r) { return apply_operation(r); }

WireResult<Value> run_recover_operation(const protocol::TargetRequest& r) { return recover_operation(r.target); }

WireResult<Value> run_status(const protocol::StatusRequest& request) { return run_status_command(request); }

// Returns only when nothing was started.
WireResult<Value> run_launch(const protocol::LaunchRequest& r) { return std::unexpected(launch_exposed_command(r)); }

struct Arms {
    WireResult<Value> operator()(std::monostate) const { return provider_info(core::harness_descriptor()); }
    WireResult<Value> operator()(const protocol::ValidateBundleRequest& r) const { return run_validate_bundle(r); }
    WireResult<Value> operator()(const protocol::PlanOperationRequest& r) const { return run_plan_operation(r); }
    WireResult<Value> operator()(const protocol::ApplyOperationRequest& r) const { return run_apply_operation(r); }
    WireResult<Value> operator()(const protocol::TargetRequest& r) const { return run_recover_operation(r); }
    WireResult<Value> operator()(const protocol::StatusRequest& r) const { return run_status(r); }
    WireResult<Value> operator()(const protocol::LaunchRequest& r) const { return run_launch(r); }
};

}  // namespace

// The request's variant decides the arm: each command has its own argument record, and
// provider-info none.
WireResult<Value> execute_provider_request(const protocol::ProviderRequest& request) {
    return std::visit(Arms{}, request.args);
}

}  // namespace vss::engine
