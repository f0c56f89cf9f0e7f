/*
 * Ties an approved plan to the provider and the software prefix it is about to be used with, and
 * turns its software members into typed fields. One entry point rebuilds the values this provider
 * would put in a plan for the target and refuses the plan on the first difference. The other reads
 * the operation, prefix, version, digests and artifacts, and accepts the caller's prefix only if
 * it agrees with the planned one. Neither calls the other, so a binding says nothing about the
 * provider check. Both work from their arguments, keep no state between calls and report failure
 * as a returned refusal.
 */
#include "engine/apply/software_plan_binding.hpp"

#include <array>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/path.hpp"
#include "core/software/prefix_resolution.hpp"
#include "engine/apply/approved_plan.hpp"
#include "engine/facts/projection_profile.hpp"
#include "engine/facts/provider_facts.hpp"
#include "engine/state/target_state_dir.hpp"
#include "protocol/plan/plan_artifact.hpp"
#include "protocol/plan/plan_expiry.hpp"
#include "protocol/plan/record_decoding.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::json::Value;
using protocol::Decoded;
using protocol::SoftwareArtifact;

// The order here is a contract: a member's position is the index decode_artifact_member switches
// on, and also its place in the array form. Moving a name without moving its case would store a
// value in the wrong field.
constexpr std::size_t ARTIFACT_FIELDS = 5;
constexpr std::array<std::string_view, ARTIFACT_FIELDS> ARTIFACT_MEMBERS = {"platform", "url", "sha256",
                                                                            "byte_length", "entry_point"};

// Each disagreement yields the same stale refusal, so the answer does not say which member
// differed.
std::unexpected<core::WireRefusal> mismatch() { return core::refuse(ProviderErrorCode::stale, std::string(SOFTWARE_PLAN_MISMATCH)); }

// Decodes one value into the field chosen by its position in ARTIFACT_MEMBERS. Index 3 is
// byte_length and must decode as an unsigned integer; the others are text.
Decoded<void> decode_artifact_member(SoftwareArtifact& artifact, std::size_t index, const Value& value) {
    // Generic over the decoded type so that text and integer fields share one path; on a decoding
    // error the field keeps its earlier value.
    auto store = [](auto decoded, auto& field) -> Decoded<void> {
        if (!decoded) return std::unexpected(std::move(decoded).error());
        field = std::move(*decoded);
        return {};
    };
    switch (index) {
        case 0: return store(protocol::decode_text(value), artifact.platform);
        case 1: return store(protocol::decode_text(value), artifact.url);
        case 2: return store(protocol::decode_text(value), artifact.sha256);
        case 3: return store(protocol::decode_u64(value), artifact.byte_length);
        default: return store(protocol::decode_text(value), artifact.entry_point);
    }
}

// Accepts an artifact either as an object with named members or as an array of five values in
// ARTIFACT_MEMBERS order; any other kind of value is a type error.
Decoded<SoftwareArtifact> decode_artifact(const Value& value) {
    if (const core::json::Object* object = value.as_object()) {
        return protocol::decode_record_object<SoftwareArtifact>(*object, ARTIFACT_MEMBERS, {0, 1, 2, 3, 4},
                                                                decode_artifact_member);
    }
    if (const core::json::Array* array = value.as_array()) {
        // The exact length is settled first, which keeps the indexing below in bounds: four or six
        // elements are refused before any is decoded.
        if (array->size() != ARTIFACT_FIELDS) {
            return protocol::invalid_length(array->size(), "struct SoftwareArtifact with 5 elements");
        }
        SoftwareArtifact artifact;
        for (std::size_t index = 0; index < ARTIFACT_FIELDS; ++index) {
            if (auto done = decode_artifact_member(artifact, index, (*array)[index]); !done) {
                return std::unexpected(done.error());
            }
        }
        return artifact;
    }
    return protocol::invalid_type(value, "struct SoftwareArtifact");
}

// The members the plan must carry with exactly these values.
core::WireResult<std::vector<std::pair<std::string_view, Value>>> expected_members(
    const core::CanonicalTarget& target, const std::string& provider_release_digest,
    std::optional<core::TargetScope> scope) {
    const core::HarnessDescriptor& descriptor = core::harness_descriptor();
    VSS_TRY(ProjectionProfile profile, projection_profile_for_scope(descriptor, scope));
    VSS_TRY(ProviderFacts facts, build_provider_facts(descriptor));
    // A default Value() stands for JSON null, so a plan must carry bundle, backup_ref,
    // restore_target_digest and permission_profile explicitly as null.
    return std::vector<std::pair<std::string_view, Value>>{
        {"format", protocol::PLAN_FORMAT},
        {"protocol_version", protocol::PROTOCOL_VERSION},
        {"provider_id", descriptor.program_name},
        {"provider_version", descriptor.program_version},
        {"provider_build_digest", facts.build_digest},
        {"provider_release_digest", provider_release_digest},
        {"canonical_target", target.path},
        {"projection_profile_digest", profile.digest},
        {"platform", protocol::platform_descriptor().to_json()},
        {"bundle", Value()},
        {"backup_ref", Value()},
        {"restore_target_digest", Value()},
        {"permission_profile", Value()},
    };
}

}  // namespace

// Returns the resolved target only when the plan agrees with what is computed here from the
// descriptor, the release digest and the plan's own scope. Failures to resolve the target or build
// the facts come back as their own refusals, not as a mismatch.
core::WireResult<core::CanonicalTarget> verify_plan_against_provider(const std::string& target_text,
                                                                     const std::string& provider_release_digest,
                                                                     const Value& plan) {
    std::optional<core::TargetScope> scope;
    // An absent target_scope leaves the scope empty, and the projection profile is chosen on that
    // basis. A member that is present must be a string naming a known scope; even null is a
    // mismatch.
    if (const Value* member = plan.find("target_scope")) {
        const std::string* name = member->as_string();
        scope = name ? core::target_scope_from_name(*name) : std::nullopt;
        if (!scope) return mismatch();
    }
    VSS_TRY(core::CanonicalTarget target, resolve_target(target_text));
    VSS_TRY(auto expected, expected_members(target, provider_release_digest, scope));
    for (const auto& [name, value] : expected) {
        const Value* found = plan.find(name);
        // Absence and null are different here: a missing member is refused even where the expected
        // value is null.
        if (found == nullptr || !(*found == value)) return mismatch();
    }
    // Unlike the members above, native_capture may be missing as well as null; only a real value
    // is refused.
    if (const Value* capture = plan.find("native_capture"); capture != nullptr && !capture->is_null()) {
        return mismatch();
    }
    return target;
}

// An absent or null member means no artifacts and gives an empty list; the error text is left for
// the caller to wrap in a refusal.
std::expected<std::vector<SoftwareArtifact>, std::string> decode_software_artifacts(const Value& plan) {
    const Value* member = plan.find("software_artifacts");
    if (member == nullptr || member->is_null()) return std::vector<SoftwareArtifact>();
    return protocol::decode_sequence<SoftwareArtifact>(*member, decode_artifact);
}

// Fields are read before the prefix is looked at, so a plan lacking one of them is refused for
// that even when no prefix was given.
core::WireResult<SoftwarePlanFields> bind_software_plan(const Value& plan, const std::string& plan_digest,
                                                        const std::optional<std::string>& prefix, bool cancel) {
    SoftwarePlanFields fields;
    VSS_TRY(fields.operation, read_plan_operation_kind(plan));
    VSS_TRY(fields.prefix, protocol::json_string_field(plan, "software_prefix"));
    VSS_TRY(fields.version, protocol::json_string_field(plan, "software_version"));
    VSS_TRY(fields.operation_id, protocol::json_string_field(plan, "operation_id"));
    VSS_TRY(fields.expected_software_digest, protocol::json_string_field(plan, "expected_software_digest"));
    if (!prefix) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            std::string(protocol::operation_kind_name(fields.operation)) +
                                " installs a program, which lives under --prefix, not under --target; name an "
                                "absolute --prefix");
    }
    // The plan names the prefix as planning resolved it; the operation acts on the prefix
    // the caller's text resolves to now.
    const std::string resolved = core::software::resolve_software_prefix(*prefix);
    // Refused only if both the resolved prefix and the caller's own text differ from the plan's.
    // With a plan naming /opt/a, the text /opt/a passes even if it now resolves to /srv/a, and
    // fields.prefix then becomes /srv/a.
    if (core::path_components(resolved) != core::path_components(fields.prefix) &&
        core::path_components(*prefix) != core::path_components(fields.prefix)) {
        return core::refuse(ProviderErrorCode::stale, "this plan is bound to --prefix " + fields.prefix + "; --prefix " +
                                                          *prefix + " is a different resource; no effect was made");
    }
    fields.prefix = resolved;
    auto artifacts = decode_software_artifacts(plan);
    if (!artifacts) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "the plan artifact has no usable software_artifacts: " + artifacts.error());
    }
    fields.artifacts = std::move(*artifacts);
    // For a cancel, the expiry has to be present and parse; the parsed time is not kept or
    // compared with the clock here.
    if (cancel) {
        VSS_TRY(std::string expires_at, protocol::json_string_field(plan, "expires_at"));
        if (!protocol::parse_expires_at(expires_at)) {
            return core::refuse(ProviderErrorCode::stale, "the plan expiry is malformed");
        }
    }
    fields.plan_digest = plan_digest;
    return fields;
}

}  // namespace vss::engine
