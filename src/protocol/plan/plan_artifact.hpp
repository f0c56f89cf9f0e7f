#pragma once
// The plan artifact: a Plan as the JSON object that plan-operation prints and that
// apply-operation takes back whole. Its members, their order and which absent values are
// written as null or left out are the contract between planning and applying. The plan
// digest is the tagged digest of the artifact under PLAN_DIGEST_TAG; canonical JSON sorts
// members, so only content changes it.

#include <string>
#include <string_view>

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::protocol {

inline constexpr std::string_view PLAN_DIGEST_TAG = "olvo:provider-plan:v3";

// The artifact object. The maintenance driver's artifact is this same object.
core::json::Value plan_to_json(const Plan& plan);

// The tagged digest of the artifact; a failure of the canonical writer becomes a refusal.
core::WireResult<std::string> compute_plan_digest(const Plan& plan);

// {"state": "planned", "plan_digest", "effects", "expected_target_digest", the bundle
// summary and "valid" when the plan has a bundle, "plan"}.
core::WireResult<core::json::Value> plan_operation_response(const Plan& plan);

// Appends bundle_format, bundle_digest, artifact_digest and bundle_size to an object
// being built.
void bundle_summary_json(core::json::Value& object, const PlanBundle& bundle);

// The artifact's "bundle" object (the same four members).
core::json::Value write_bundle_summary_fields(const PlanBundle& bundle);

// A string member of a parsed artifact; absent, not a string, or an artifact that is not
// an object: "the plan artifact has no {}" (provider_unavailable).
core::WireResult<std::string> json_string_field(const core::json::Value& artifact, std::string_view member);

}  // namespace vss::protocol
