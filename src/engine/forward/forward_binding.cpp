/*
 * Proves that a plan handed back to be carried out is the one this provider would issue now, and
 * turns it into the record the forward store works with. The fixed part of the plan is rebuilt
 * from the descriptor, the resolved target, the scope, the release digest and the claim, then
 * compared member by member; only the free members escape that comparison. build_forward_plan
 * reads the free members it needs afterwards, and returns a binding only when its checks have
 * passed. The last functions reduce a binding to the store's request identity, and a validated
 * bundle to the applied-setup record.
 */
#include "engine/forward/forward_binding.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/apply/approved_plan.hpp"
#include "engine/facts/projection_profile.hpp"
#include "engine/facts/provider_facts.hpp"
#include "engine/forward/contribution_value.hpp"
#include "protocol/plan/plan.hpp"
#include "protocol/plan/plan_artifact.hpp"
#include "protocol/plan/plan_expiry.hpp"

namespace vss::engine {

namespace {

using core::json::Value;
using protocol::OperationKind;

// Members a forward plan may carry besides the expected ones, whatever their values.
constexpr std::array<std::string_view, 6> FREE_MEMBERS = {"effects",      "operation",   "expires_at",
                                                          "operation_id", "target_scope", "expected_target_digest"};

// The scope the plan names, for the binding: none without the member; a text the
// descriptor declares a scoped profile for; anything else refuses.
core::WireResult<std::optional<core::TargetScope>> bound_scope(const core::HarnessDescriptor& descriptor,
                                                               const Value& plan) {
    // A plan that is not an object passes here as one without a scope; check_members refuses it
    // later.
    const Value* member = plan.is_object() ? plan.find("target_scope") : nullptr;
    if (member == nullptr) return std::optional<core::TargetScope>();
    // A member that is present must be text: "target_scope": null is refused, not read as no
    // scope.
    if (!member->is_string()) return binding_refusal();
    std::optional<core::TargetScope> scope = core::target_scope_from_name(*member->as_string());
    if (!scope) return binding_refusal();
    // A known scope name is not enough: the descriptor must also have a profile row for it, since
    // the projection profile is chosen by this scope next.
    const bool declared = std::any_of(descriptor.scoped_profiles.begin(), descriptor.scoped_profiles.end(),
                                      [&](const core::ScopedProfileRow& row) { return row.scope == *scope; });
    if (!declared) return binding_refusal();
    return scope;
}

// Rebuilds the members whose values can be worked out without trusting the plan. Insertion order
// does not matter, as check_members looks them up by key. A member added to issued plans must be
// added here or to FREE_MEMBERS, or the plans that carry it are refused.
core::WireResult<Value> expected_document(const core::HarnessDescriptor& descriptor,
                                          const core::CanonicalTarget& target, std::optional<core::TargetScope> scope,
                                          const std::string& provider_release_digest,
                                          const std::optional<protocol::BundleClaim>& claim) {
    VSS_TRY(ProviderFacts facts, build_provider_facts(descriptor));
    VSS_TRY(ProjectionProfile profile, projection_profile_for_scope(descriptor, scope));
    Value expected = Value::object();
    expected.insert("format", std::string(protocol::PLAN_FORMAT));
    expected.insert("protocol_version", std::uint64_t{protocol::PROTOCOL_VERSION});
    expected.insert("provider_id", std::string(descriptor.program_name));
    expected.insert("provider_version", std::string(descriptor.program_version));
    expected.insert("provider_build_digest", facts.build_digest);
    expected.insert("provider_release_digest", provider_release_digest);
    expected.insert("canonical_target", protocol::copy_plan_string(target.path));
    expected.insert("projection_profile_digest", profile.digest);
    expected.insert("platform", protocol::platform_descriptor().to_json());
    // Without a claim the member is still expected, as an explicit null, so a plan that leaves
    // "bundle" out is refused as well.
    expected.insert("bundle", claim ? protocol::write_bundle_summary_fields(protocol::copy_plan_request_record(*claim))
                                    : Value(nullptr));
    expected.insert("backup_ref", nullptr);
    expected.insert("restore_target_digest", nullptr);
    expected.insert("permission_profile", nullptr);
    expected.insert("recovery_mode", std::string(FORWARD_RECOVERY_MODE));
    return expected;
}

// Compares in both directions: each expected member must be in the plan with an equal value, then
// each plan member must be expected or free. A plan with an extra member "note" passes the first
// loop and is refused by the second. A missing free member is not noticed here; the later reads
// refuse the ones they need.
core::WireResult<void> check_members(const Value& expected, const Value& plan) {
    if (!plan.is_object()) return binding_refusal();
    for (const core::json::Member& member : *expected.as_object()) {
        const Value* bound = plan.find(member.key);
        if (bound == nullptr || !(*bound == member.value)) return binding_refusal();
    }
    for (const core::json::Member& member : *plan.as_object()) {
        if (expected.find(member.key) != nullptr) continue;
        if (std::find(FREE_MEMBERS.begin(), FREE_MEMBERS.end(), member.key) == FREE_MEMBERS.end()) {
            return binding_refusal();
        }
    }
    return {};
}

// Install and replace need a claim, remove must come without one, and any other kind fits neither
// half. Remove with a claim, for example, makes both halves false.
core::WireResult<void> check_operation(OperationKind op, const Value& plan,
                                       const std::optional<protocol::BundleClaim>& claim) {
    const bool fits = ((op == OperationKind::install || op == OperationKind::replace) && claim) ||
                      (op == OperationKind::remove && !claim);
    if (!fits) return binding_refusal();
    const Value* effects = plan.find("effects");
    // Only the shape is checked here. The lines themselves are compared with the derived end state
    // when a new operation is admitted.
    if (effects == nullptr || !effects->is_array() || effects->as_array()->empty()) return binding_refusal();
    return {};
}

}  // namespace

core::WireRefusal forward_binding_error() { return binding_refusal().error(); }

// Target and scope come first because the expected document is built from both. check_members runs
// before the operation, expiry and digest are read, so a foreign plan gets the binding refusal and
// not one that names a missing member.
core::WireResult<ForwardBinding> build_forward_plan(const core::HarnessDescriptor& descriptor,
                                                    const std::string& target_text, const Value& plan,
                                                    const std::string& plan_digest,
                                                    const std::string& provider_release_digest,
                                                    const std::optional<protocol::BundleClaim>& claim) {
    VSS_TRY(core::CanonicalTarget target, core::to_wire(core::canonicalize_target(target_text, descriptor.state_dir_name)));
    VSS_TRY(std::optional<core::TargetScope> scope, bound_scope(descriptor, plan));
    VSS_TRY(Value expected, expected_document(descriptor, target, scope, provider_release_digest, claim));
    VSS_TRY_VOID(check_members(expected, plan));
    VSS_TRY(OperationKind op, read_plan_operation_kind(plan));
    VSS_TRY_VOID(check_operation(op, plan, claim));
    VSS_TRY(std::string expires_text, protocol::json_string_field(plan, "expires_at"));
    // This only proves that the text is a time; comparing it with the clock is left to the
    // admission of a new operation.
    std::optional<std::int64_t> expires_at = protocol::parse_expires_at(expires_text);
    if (!expires_at) return binding_refusal();

    ForwardBinding binding;
    VSS_TRY(binding.operation_id, protocol::json_string_field(plan, "operation_id"));
    VSS_TRY(binding.expected_target_digest, protocol::json_string_field(plan, "expected_target_digest"));
    // Moved only now, because expected_document needed the target's path; nothing below reads it
    // again.
    binding.canonical_target = std::move(target);
    binding.plan_digest = plan_digest;
    binding.expires_at = *expires_at;
    binding.operation = std::string(protocol::operation_kind_name(op));
    if (scope) binding.target_scope = std::string(core::target_scope_name(*scope));
    return binding;
}

// The fields are given by position and the first four are all strings, so swapping two would still
// compile and give the request another identity.
core::forward::Admission admission_of(const ForwardBinding& binding) {
    return core::forward::Admission{binding.operation_id, binding.plan_digest, binding.operation,
                                    binding.expected_target_digest, binding.target_scope};
}

// An id or version that the bundle leaves empty does not touch its field, which keeps its default.
Applied build_forward_operation(const protocol::BundleClaim& claim, const ValidatedBundle& bundle) {
    Applied applied;
    if (!bundle.passport_stable_id.empty()) applied.setup_id = bundle.passport_stable_id;
    if (!bundle.passport_version.empty()) applied.setup_version = bundle.passport_version;
    for (const auto& [path, entry] : bundle.files) applied.written_paths.push_back(path);
    applied.bundle_format = claim.bundle_format;
    applied.bundle_digest = claim.bundle_digest;
    applied.artifact_digest = claim.artifact_digest;
    // Entries without a stable id are skipped and repeated ids are kept: "a", "", "a" gives two
    // references.
    for (const protocol::ConversionEntry& entry : bundle.manifest.conversion_report.entries) {
        if (!entry.stable_id.empty()) applied.component_refs.push_back(entry.stable_id);
    }
    return applied;
}

// Both must be present: a claim without a validated bundle also gives the empty record.
Applied build_optional_forward_operation(const std::optional<protocol::BundleClaim>& claim,
                                         const std::optional<ValidatedBundle>& bundle) {
    if (claim && bundle) return build_forward_operation(*claim, *bundle);
    return Applied{};
}

}  // namespace vss::engine
