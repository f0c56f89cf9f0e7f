/*
 * Takes one apply request from the plan's path to the applier that runs it. The plan is read and
 * parsed once, and that one parsed value is what gets digested, routed and handed on, so a later
 * change of the file cannot alter what was checked here. Routing looks first for forward
 * configuration, then for a software kind, and leaves the rest to the target applier. Each branch
 * returns, and flags a branch refuses are refused before its applier is called.
 */
#include "engine/executor/apply_command.hpp"

#include <string>
#include <utility>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/state/state_file.hpp"
#include "engine/apply/approved_plan.hpp"
#include "engine/apply/software_plan_binding.hpp"
#include "engine/forward/forward_configuration.hpp"
#include "engine/software/software_apply.hpp"
#include "engine/software/software_cancel.hpp"
#include "protocol/plan/plan_artifact.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::json::Value;
using protocol::OperationKind;

std::unexpected<core::WireRefusal> unsupported(std::string detail) {
    return core::refuse(ProviderErrorCode::unsupported_operation, std::move(detail));
}

// Unreadable, repeating and malformed plans all come back as provider_unavailable and differ only
// in their text; digest_mismatch is kept for a plan that parsed but is not the approved one.
core::WireResult<Value> read_approved_plan(const std::string& path) {
    auto bytes = core::read_state_file(path);
    if (!bytes) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "the approved plan at " + path + " cannot be read: " + bytes.error().text);
    }
    // This provider never writes a member twice; one that is repeated would let the plan
    // mean one thing to the reader here and another to the person who approved it.
    core::json::ReadOptions options;
    options.duplicates = core::json::Duplicates::refuse;
    auto value = core::json::parse(*bytes, options);
    if (!value) {
        const std::string& message = value.error().message;
        // Tested before the general message, which would otherwise call a repeated member a JSON
        // syntax error.
        if (value.error().repeated_member) {
            return core::refuse(ProviderErrorCode::provider_unavailable, "the approved plan repeats a member: " + message);
        }
        return core::refuse(ProviderErrorCode::provider_unavailable, "the approved plan is not JSON: " + message);
    }
    return std::move(*value);
}

}  // namespace

core::WireResult<Value> apply_operation(const protocol::ApplyOperationRequest& request) {
    VSS_TRY(Value plan, read_approved_plan(request.plan_path));
    VSS_TRY(std::string digest, core::to_wire(core::tagged_canonical_digest(protocol::PLAN_DIGEST_TAG, plan)));
    // No member of the plan is interpreted before this comparison, so keep new routing below it.
    if (digest != request.plan_digest) {
        return core::refuse(ProviderErrorCode::digest_mismatch,
                            "the approved plan artifact has another digest; no effect was made");
    }

    // A plan may parse as an array or a number, so the kind of value is checked before the member
    // lookup. This test precedes the operation kind: a plan with recovery_mode goes forward
    // whatever kind it names.
    if (plan.is_object() && plan.find("recovery_mode") != nullptr) {
        if (request.prefix || !request.software_artifacts.empty()) {
            return unsupported("forward configuration takes no software artifacts or prefix");
        }
        const core::HarnessDescriptor& descriptor = core::harness_descriptor();
        if (request.cancel) {
            return cancel_forward_operation(descriptor, request.target, plan, request.plan_digest,
                                            request.provider_release_digest, request.bundle);
        }
        return run_forward_configuration(descriptor, request.target, plan, request.plan_digest,
                                         request.provider_release_digest, request.bundle, request.prepare);
    }

    if (request.prepare) return unsupported("preparation requires explicit forward configuration");
    VSS_TRY(OperationKind operation, read_plan_operation_kind(plan));
    if (protocol::is_software_operation(operation)) {
        if (request.bundle) return unsupported("software operations take no configuration bundle");
        VSS_TRY(core::CanonicalTarget target,
                verify_plan_against_provider(request.target, request.provider_release_digest, plan));
        VSS_TRY(SoftwarePlanFields fields, bind_software_plan(plan, request.plan_digest, request.prefix, request.cancel));
        // Cancelling passes on only the number of artifacts, while applying receives the artifacts
        // themselves and the verified target.
        VSS_TRY(Value answer, request.cancel
                                  ? finish_software_operation(fields, request.software_artifacts.size())
                                  : apply_software_operation(target, plan, fields, request.software_artifacts));
        answer.insert("plan_digest", fields.plan_digest);
        return answer;
    }
    // Only target plans reach this point.
    if (request.cancel) {
        return unsupported("cancellation requires an forward configuration, software update or removal plan");
    }
    return apply_target_plan(request.target, plan, request.plan_digest, request.bundle, request.prefix);
}

}  // namespace vss::engine
