#pragma once
// The binding of a forward configuration plan: before anything is locked or opened, the
// bound plan must be exactly the document this provider issues for this target, release,
// scope, platform and bundle, carrying `recovery_mode` "forward". Whatever differs (a
// member missing, different, extra or of another kind, a scope, operation or bundle that
// does not fit) gives the one binding refusal, which names nothing of what differed.
//
// Also here: the applied-setup record a forward operation journals, taken from the
// validated bundle.

#include <cstdint>
#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/forward/admission.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/value.hpp"
#include "engine/apply/applied.hpp"
#include "engine/bundle/bundle_validation.hpp"
#include "protocol/argv/bundle_claim.hpp"

namespace vss::engine {

inline constexpr std::string_view FORWARD_RECOVERY_MODE = "forward";

struct ForwardBinding {
    core::CanonicalTarget canonical_target;
    std::string operation_id;
    std::string plan_digest;  // the request's, already proven equal to the plan's digest
    std::int64_t expires_at = 0;
    std::string operation;  // "install", "replace" or "remove"
    std::string expected_target_digest;
    std::optional<std::string> target_scope;  // "user_root", or none
};

// "forward configuration requires the original bound plan and unchanged owned state" (stale).
core::WireRefusal forward_binding_error();

// Checks the bound plan (see above). Refusals other than the binding refusal: the target's
// resolution (mapped by kind), the build and profile digests, "the plan artifact has no {}"
// for operation, expires_at, operation_id and expected_target_digest (provider_unavailable),
// "{} is not an operation this protocol defines" (unsupported_operation). Reads nothing of
// the target but its resolution; writes nothing.
core::WireResult<ForwardBinding> build_forward_plan(const core::HarnessDescriptor& descriptor,
                                                    const std::string& target_text, const core::json::Value& plan,
                                                    const std::string& plan_digest,
                                                    const std::string& provider_release_digest,
                                                    const std::optional<protocol::BundleClaim>& claim);

// The identity of the binding's request as the forward store keeps it.
core::forward::Admission admission_of(const ForwardBinding& binding);

// The claim's three digests, the bundle's setup id and version when not empty, its files'
// paths in ascending order and its non-empty component references in bundle order.
Applied build_forward_operation(const protocol::BundleClaim& claim, const ValidatedBundle& bundle);

// build_forward_operation with a bundle; an empty record without one.
Applied build_optional_forward_operation(const std::optional<protocol::BundleClaim>& claim,
                                         const std::optional<ValidatedBundle>& bundle);

}  // namespace vss::engine
