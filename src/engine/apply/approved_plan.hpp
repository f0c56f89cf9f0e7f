#pragma once
// The approved-plan reader: an approved target plan (any plan without recovery_mode whose
// operation is not a software one) read back member by member, checked against what
// only apply time can check (expiry, --prefix, the bundle named now, the per-path end
// states, the instruction members), turned into the apply action the apply engine
// carries out, and handed to perform. Nothing is locked or written before perform runs;
// every refusal here leaves the target untouched.

#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/bundle_claim.hpp"
#include "protocol/plan/operation_kind.hpp"

namespace vss::engine {

// The plan's `operation` member: "the plan artifact has no operation"
// (provider_unavailable) unless it is a text, "{} is not an operation this protocol
// defines" (unsupported_operation) unless it names one.
core::WireResult<protocol::OperationKind> read_plan_operation_kind(const core::json::Value& plan);

// Reads, checks and applies a target plan; perform's result object.
core::WireResult<core::json::Value> apply_target_plan(const std::string& target_text, const core::json::Value& plan,
                                                      const std::string& plan_digest,
                                                      const std::optional<protocol::BundleClaim>& bundle,
                                                      const std::optional<std::string>& prefix);

}  // namespace vss::engine
