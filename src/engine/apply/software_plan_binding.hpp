#pragma once
// The binding of an approved software plan on apply: the plan must be exactly this
// provider's, for this release digest, target, scope and platform, before anything looks
// at the prefix; then the plan's software members are read, --prefix is bound to the
// plan's prefix and the artifacts are decoded. Nothing here writes anything.

#include <optional>
#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/value.hpp"
#include "protocol/plan/operation_kind.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::engine {

inline constexpr std::string_view SOFTWARE_PLAN_MISMATCH =
    "the software plan does not match this provider, release, target, scope or platform; no software effect was made";

// The plan's scope, target, provider identity, release digest and platform are exactly
// this provider's; a native capture is absent or null. Gives the target resolved from the
// text, which the rest of the apply opens instead of the text.
core::WireResult<core::CanonicalTarget> verify_plan_against_provider(const std::string& target_text,
                                                                     const std::string& provider_release_digest,
                                                                     const core::json::Value& plan);

// `software_artifacts`: absent or null is none, otherwise an array of records read by
// exact member names (others ignored) or as arrays of the five values. The failure is the
// decoder's text.
std::expected<std::vector<protocol::SoftwareArtifact>, std::string> decode_software_artifacts(
    const core::json::Value& plan);

// What the software operations are given of a bound plan.
struct SoftwarePlanFields {
    protocol::OperationKind operation = protocol::OperationKind::software_install;
    std::string prefix;  // the plan's software_prefix
    std::string version;
    std::string operation_id;
    std::string expected_software_digest;
    std::vector<protocol::SoftwareArtifact> artifacts;
    std::string plan_digest;
};

// The plan's operation and software members, --prefix bound to software_prefix (compared
// component by component), the artifacts decoded; with `cancel`, the expiry must parse.
core::WireResult<SoftwarePlanFields> bind_software_plan(const core::json::Value& plan, const std::string& plan_digest,
                                                        const std::optional<std::string>& prefix, bool cancel);

}  // namespace vss::engine
