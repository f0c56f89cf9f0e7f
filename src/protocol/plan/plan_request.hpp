#pragma once
// The plan options of one plan-operation command line. Texts are the option values,
// unchanged; they are judged when the plan is built.

#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "protocol/argv/bundle_claim.hpp"
#include "protocol/argv/provider_flag_map.hpp"
#include "protocol/plan/operation_kind.hpp"

namespace vss::protocol {

struct PlanRequest {
    OperationKind operation = OperationKind::install;
    std::string provider_release_digest;
    std::string operation_id;
    std::string expires_at;
    std::optional<std::string> backup_ref;
    std::optional<std::string> capture_mode;
    std::optional<std::string> recovery_mode;
    std::optional<std::string> permission_profile;
    std::optional<BundleClaim> bundle;
    std::optional<std::string> prefix;  // absolute when present
    std::optional<std::string> software_version;
    std::optional<core::TargetScope> target_scope;
    std::optional<std::string> instruction_section;

    friend bool operator==(const PlanRequest&, const PlanRequest&) = default;
};

// Takes the plan options out of the flag map of a plan-operation command line (after
// "--target" and "--json" were taken), in a fixed order that decides which refusal a line
// with several faults receives. Options it does not know stay in the map.
core::WireResult<PlanRequest> parse_plan_operation_args(ProviderFlagMap& map);

}  // namespace vss::protocol
