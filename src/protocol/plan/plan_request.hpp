#pragma once
// The plan options of one plan-operation command line. Texts are the option values,
// unchanged; they are judged when the plan is built.

#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "protocol/argv/bundle_claim.hpp"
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

}  // namespace vss::protocol
