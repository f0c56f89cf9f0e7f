#include "engine/apply/approved_plan.hpp"

#include "engine/executor/missing_service.hpp"
#include "protocol/plan/plan_artifact.hpp"

namespace vss::engine {

core::WireResult<protocol::OperationKind> read_plan_operation_kind(const core::json::Value& plan) {
    VSS_TRY(std::string name, protocol::json_string_field(plan, "operation"));
    auto kind = protocol::parse_operation_kind(name);
    if (!kind) {
        return core::refuse(core::ProviderErrorCode::unsupported_operation,
                            name + " is not an operation this protocol defines");
    }
    return *kind;
}

core::WireResult<core::json::Value> apply_target_plan(const std::string&, const core::json::Value&,
                                                      const std::string&, const std::optional<protocol::BundleClaim>&,
                                                      const std::optional<std::string>&) {
    return missing_service("apply-operation", "the apply engine");
}

}  // namespace vss::engine
