/*
 * Turns a Plan into its JSON artifact, digests that artifact and wraps both in the response to a
 * planning request. plan_to_json is the single encoder: compute_plan_digest hashes its result and
 * plan_operation_response prints it, so the printed digest and the printed plan come from the same
 * members. Absent values are either written as null or left out, depending on the member, and the
 * choice is part of what gets hashed. Nothing is shared between calls; the helpers append to the
 * object handed to them.
 */
#include "protocol/plan/plan_artifact.hpp"

#include "core/digest/sha256.hpp"

namespace vss::protocol {

namespace {

using core::json::Array;
using core::json::string_array;
using core::json::Value;

// Written as null when absent.
Value nullable(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Left out when absent.
template <class T>
void insert_present(Value& object, std::string key, const std::optional<T>& value) {
    // The test is on presence, not on the value: an optional that holds false, zero or an empty
    // text is still written.
    if (value) object.insert(std::move(key), Value(*value));
}

// The restore digest stays as a null member when there is none, while the capture as a whole is
// left out of the plan when absent.
Value native_capture_json(const NativeCapture& capture) {
    Value object = Value::object();
    object.insert("base_root", native_base_root_name(capture.base_root));
    object.insert("roots", string_array(capture.roots));
    object.insert("excluded", string_array(capture.excluded));
    object.insert("current_digest", capture.current_digest);
    object.insert("restore_digest", nullable(capture.restore_digest));
    return object;
}

Value software_artifact_json(const SoftwareArtifact& artifact) {
    Value object = Value::object();
    object.insert("platform", artifact.platform);
    object.insert("url", artifact.url);
    object.insert("sha256", artifact.sha256);
    object.insert("byte_length", artifact.byte_length);
    object.insert("entry_point", artifact.entry_point);
    return object;
}

// The three optional members are left out, not nulled, so an entry that has only a path and an end
// state encodes to exactly two members.
Value end_state_json(const EndState& entry) {
    Value object = Value::object();
    object.insert("path", entry.path);
    object.insert("end_state", entry.end_state);
    insert_present(object, "member", entry.member);
    insert_present(object, "sha256", entry.sha256);
    insert_present(object, "byte_length", entry.byte_length);
    return object;
}

// An empty list adds no key at all, so the artifact of a plan without such items has no trace of
// the list and its digest does not depend on it. Otherwise the items keep the order of the vector,
// and since array order survives canonical writing, reordering them changes the digest.
template <class T, class Encode>
void insert_nonempty_list(Value& object, std::string key, const std::vector<T>& items, Encode encode) {
    if (items.empty()) return;
    Array array;
    array.reserve(items.size());
    for (const T& item : items) array.push_back(encode(item));
    object.insert(std::move(key), Value(std::move(array)));
}

}  // namespace

// Wraps bundle_summary_json in a fresh object, for the place where the summary is nested under its
// own key.
Value write_bundle_summary_fields(const PlanBundle& bundle) {
    Value object = Value::object();
    bundle_summary_json(object, bundle);
    return object;
}

// Appends without creating an object of its own, which lets the same four members sit inside the
// artifact's "bundle" and directly at the top level of the response.
void bundle_summary_json(Value& object, const PlanBundle& bundle) {
    object.insert("bundle_format", bundle.bundle_format);
    object.insert("bundle_digest", bundle.bundle_digest);
    object.insert("artifact_digest", bundle.artifact_digest);
    object.insert("bundle_size", bundle.bundle_size);
}

// Adding a member here, renaming one, or switching one between null and left out changes the
// digest of the plans it touches, so a digest computed earlier for the same plan no longer
// matches.
Value plan_to_json(const Plan& plan) {
    Value artifact = Value::object();
    artifact.insert("format", plan.format);
    artifact.insert("protocol_version", plan.protocol_version);
    artifact.insert("provider_id", plan.provider_id);
    artifact.insert("provider_version", plan.provider_version);
    artifact.insert("provider_build_digest", plan.provider_build_digest);
    artifact.insert("provider_release_digest", plan.provider_release_digest);
    artifact.insert("operation_id", plan.operation_id);
    artifact.insert("operation", operation_kind_name(plan.operation));
    artifact.insert("canonical_target", plan.canonical_target);
    artifact.insert("expected_target_digest", plan.expected_target_digest);
    artifact.insert("projection_profile_digest", plan.projection_profile_digest);
    // A plan without a bundle still carries "bundle": null, unlike the capture and the target
    // scope below, whose keys disappear when they are absent.
    artifact.insert("bundle", plan.bundle ? write_bundle_summary_fields(*plan.bundle) : Value(nullptr));
    artifact.insert("backup_ref", nullable(plan.backup_ref));
    artifact.insert("restore_target_digest", nullable(plan.restore_target_digest));
    if (plan.native_capture) artifact.insert("native_capture", native_capture_json(*plan.native_capture));
    insert_present(artifact, "recovery_mode", plan.recovery_mode);
    artifact.insert("permission_profile", nullable(plan.permission_profile));
    if (plan.target_scope) artifact.insert("target_scope", core::target_scope_name(*plan.target_scope));
    artifact.insert("platform", plan.platform.to_json());
    artifact.insert("expires_at", plan.expires_at);
    insert_present(artifact, "software_prefix", plan.software_prefix);
    insert_present(artifact, "expected_software_digest", plan.expected_software_digest);
    insert_present(artifact, "software_version", plan.software_version);
    insert_nonempty_list(artifact, "software_artifacts", plan.software_artifacts, software_artifact_json);
    insert_nonempty_list(artifact, "end_state", plan.end_state, end_state_json);
    insert_present(artifact, "instruction_path", plan.instruction_path);
    insert_present(artifact, "instruction_text", plan.instruction_text);
    insert_present(artifact, "instruction_observed_digest", plan.instruction_observed_digest);
    insert_present(artifact, "instruction_observed_present", plan.instruction_observed_present);
    artifact.insert("effects", string_array(plan.effects));
    return artifact;
}

// The tag goes into the digest together with the artifact, so changing the tag changes the digest
// even when the plan is the same.
core::WireResult<std::string> compute_plan_digest(const Plan& plan) {
    return core::to_wire(core::tagged_canonical_digest(PLAN_DIGEST_TAG, plan_to_json(plan)));
}

// The digest is computed first, and a failure there returns at once, before a response object
// exists.
core::WireResult<Value> plan_operation_response(const Plan& plan) {
    VSS_TRY(std::string digest, compute_plan_digest(plan));
    Value response = Value::object();
    response.insert("state", "planned");
    response.insert("plan_digest", std::move(digest));
    response.insert("effects", string_array(plan.effects));
    response.insert("expected_target_digest", plan.expected_target_digest);
    // With a bundle, its four members appear twice in the response: here at the top level and
    // again under "plan" in "bundle". Without one, neither the summary nor "valid" is written at
    // the top level.
    if (plan.bundle) {
        bundle_summary_json(response, *plan.bundle);
        response.insert("valid", true);
    }
    response.insert("plan", plan_to_json(plan));
    return response;
}

// A missing member and one of another type get the same refusal, so the caller cannot tell them
// apart. An empty string is still a string and is returned.
core::WireResult<std::string> json_string_field(const Value& artifact, std::string_view member) {
    const Value* value = artifact.find(member);
    if (value == nullptr || !value->is_string()) {
        return core::refuse(core::ProviderErrorCode::provider_unavailable,
                            "the plan artifact has no " + std::string(member));
    }
    return *value->as_string();
}

}  // namespace vss::protocol
