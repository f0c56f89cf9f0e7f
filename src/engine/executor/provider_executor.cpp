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

// Returns only when nothing was started.
WireResult<Value> run_launch(const protocol::LaunchRequest& r) { return std::unexpected(launch_exposed_command(r)); }

// Either kind of answer, or the refusal.
template <class T>
WireResult<ProviderAnswer> answer(WireResult<T> result) {
    if (!result) return std::unexpected(std::move(result).error());
    return ProviderAnswer(std::move(*result));
}

struct Arms {
    WireResult<ProviderAnswer> operator()(std::monostate) const {
        return answer(provider_info(core::harness_descriptor()));
    }
    WireResult<ProviderAnswer> operator()(const protocol::ValidateBundleRequest& r) const {
        return answer(run_validate_bundle(r));
    }
    WireResult<ProviderAnswer> operator()(const protocol::PlanOperationRequest& r) const {
        return answer(run_plan_operation(r));
    }
    WireResult<ProviderAnswer> operator()(const protocol::ApplyOperationRequest& r) const {
        return answer(run_apply_operation(r));
    }
    WireResult<ProviderAnswer> operator()(const protocol::TargetRequest& r) const {
        return answer(run_recover_operation(r));
    }
    WireResult<ProviderAnswer> operator()(const protocol::StatusRequest& r) const { return answer(measure_status(r)); }
    WireResult<ProviderAnswer> operator()(const protocol::LaunchRequest& r) const { return answer(run_launch(r)); }
};

}  // namespace

// The request's variant decides the arm: each command has its own argument record, and
// provider-info none.
WireResult<ProviderAnswer> execute_provider_request(const protocol::ProviderRequest& request) {
    return std::visit(Arms{}, request.args);
}

}  // namespace vss::engine
