/*
 * Checks that the gathered parts of a plan fit its operation and builds the Plan from them, with
 * small helpers for end states, platform and text. validate_plan_invariants runs its rules in a
 * fixed order, returns the first refusal and calls build_plan only when none applies. The rules
 * tie groups of optional members to operation kinds: a group is demanded or permitted for its own
 * kinds and refused for the others.
 */
#include "protocol/plan/plan.hpp"

#include <algorithm>

#include "core/digest/sha256.hpp"
#include "core/json/utf8.hpp"

namespace vss::protocol {

namespace {

using core::ProviderErrorCode;

// Gives every rule below the same error code, so only the detail text tells one refusal from
// another.
std::unexpected<core::WireRefusal> invariant_refusal(std::string detail) {
    return core::refuse(ProviderErrorCode::provider_unavailable, std::move(detail));
}

std::string with_operation(std::string_view before, OperationKind kind, std::string_view after) {
    std::string text(before);
    text += operation_kind_name(kind);
    text += after;
    return text;
}

bool is_instruction_operation(OperationKind kind) {
    return kind == OperationKind::patch_instruction_region || kind == OperationKind::detach_instruction_region;
}

// An end_state word other than the two constants is refused, as is an empty path. Only the
// presence of the three optional members is tested, not their content.
bool is_sound_end_state(const EndState& entry) {
    if (entry.path.empty()) return false;
    bool has_member = entry.member.has_value();
    bool has_sha256 = entry.sha256.has_value();
    bool has_length = entry.byte_length.has_value();
    if (entry.end_state == END_STATE_FINAL_BYTES) return has_member && has_sha256 && has_length;
    // A removed path keeps no bytes; only an entry naming all three contradicts itself.
    if (entry.end_state == END_STATE_REMOVED) return !(has_member && has_sha256 && has_length);
    return false;
}

// Lets an empty text count as not given, which the software rules use for the prefix and the
// version.
bool absent_or_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

// Fills all three optional members, as is_sound_end_state demands of a final_bytes entry; an empty
// path would still be refused there.
EndState final_bytes_effect(std::string path, std::string member, std::string sha256, std::uint64_t byte_length) {
    return EndState{std::move(path), std::string(END_STATE_FINAL_BYTES), std::move(member), std::move(sha256),
                    byte_length};
}

EndState removed_effect(std::string path) {
    return EndState{std::move(path), std::string(END_STATE_REMOVED), std::nullopt, std::nullopt, std::nullopt};
}

// Any value other than target gives "parent", so a third enumerator would need its own branch
// here.
std::string_view native_base_root_name(NativeBaseRoot base) {
    return base == NativeBaseRoot::target ? "target" : "parent";
}

PlanBundle copy_plan_request_record(const BundleClaim& claim) {
    return PlanBundle{claim.bundle_format, claim.bundle_digest, claim.artifact_digest, claim.bundle_size};
}

core::json::Value PlatformDescriptor::to_json() const {
    return core::json::make_object({{"os", os}, {"arch", arch}});
}

PlatformDescriptor platform_descriptor() { return PlatformDescriptor{"linux", "x86_64"}; }

std::string copy_plan_string(std::string_view path_bytes) { return core::json::lossy_utf8(path_bytes); }

// Takes the parts by value, so the caller's copy is consumed only if it was moved in. The order of
// the rules decides which message is returned when several are broken.
core::WireResult<Plan> validate_plan_invariants(PlanParts parts) {
    const OperationKind kind = parts.operation;

    // One empty text among otherwise good effects is enough to refuse the plan.
    if (parts.effects.empty() ||
        std::any_of(parts.effects.begin(), parts.effects.end(), [](const std::string& e) { return e.empty(); })) {
        return invariant_refusal("a plan must enumerate at least one non-empty effect");
    }

    // Checks presence in both directions: restore must have the digest and every other kind must
    // lack it. The digest's form is not examined, and an empty text counts as present.
    if (kind == OperationKind::restore) {
        if (!parts.restore_target_digest) {
            return invariant_refusal("a restore plan must name the exact target it will produce");
        }
    } else if (parts.restore_target_digest) {
        return invariant_refusal(with_operation("a ", kind, " plan must not name a restored target digest"));
    }

    // A remove plan may still have an empty list; this rule only stops other kinds from carrying
    // entries.
    if (!parts.end_state.empty() && kind != OperationKind::remove) {
        return invariant_refusal(
            with_operation("a ", kind, " plan must not carry per-path end states; only remove does"));
    }
    // In effect this examines remove plans only, since for other kinds the list is empty by now
    // and all_of holds for an empty list.
    if (!std::all_of(parts.end_state.begin(), parts.end_state.end(), is_sound_end_state)) {
        return invariant_refusal("an end state names a path and is removed, or final_bytes with member, sha256 and "
                                 "byte_length");
    }

    // Counts how many of the four members are present, 0 to 4. An observed_present of false still
    // counts, because has_value asks whether it was given, not what it says.
    const int instruction_members = int(parts.instruction_path.has_value()) +
                                    int(parts.instruction_text.has_value()) +
                                    int(parts.instruction_observed_digest.has_value()) +
                                    int(parts.instruction_observed_present.has_value());
    const bool wants_instruction = is_instruction_operation(kind);
    // All or nothing: a patch plan with three members is refused, and so is an install plan with
    // one.
    if (wants_instruction ? instruction_members != 4 : instruction_members != 0) {
        std::string detail = with_operation("a ", kind, wants_instruction ? " plan must" : " plan must not");
        detail += " carry the instruction path, text and both observed members";
        return invariant_refusal(std::move(detail));
    }

    if (is_software_operation(kind)) {
        // The digest's presence is tested before it is dereferenced, so the order of these
        // conditions matters. Unlike prefix and version, the digest must also pass is_digest_text.
        if (absent_or_empty(parts.software_prefix) || absent_or_empty(parts.software_version) ||
            !parts.expected_software_digest || !core::is_digest_text(*parts.expected_software_digest)) {
            return invariant_refusal(
                "a software plan must bind --prefix, its content digest and the exact software version");
        }
    } else if (!absent_or_empty(parts.software_prefix) || !absent_or_empty(parts.software_version) ||
               parts.expected_software_digest) {
        return invariant_refusal(with_operation("a ", kind, " plan must not bind a software prefix or version"));
    }

    // The parts are moved from only here, after the last rule has read them.
    return build_plan(std::move(parts));
}

// Performs no checks itself, so a caller that skips validate_plan_invariants gets an unchecked
// plan. The format, protocol_version and recovery_mode members keep the defaults of Plan, since
// PlanParts has no counterpart for them. A member added to both structs must also be added here,
// or it is silently left at its default.
Plan build_plan(PlanParts parts) {
    Plan plan;
    plan.provider_id = std::move(parts.provider_id);
    plan.provider_version = std::move(parts.provider_version);
    plan.provider_build_digest = std::move(parts.provider_build_digest);
    plan.provider_release_digest = std::move(parts.provider_release_digest);
    plan.operation_id = std::move(parts.operation_id);
    plan.operation = parts.operation;
    plan.canonical_target = std::move(parts.canonical_target);
    plan.expected_target_digest = std::move(parts.expected_target_digest);
    plan.projection_profile_digest = std::move(parts.projection_profile_digest);
    plan.bundle = std::move(parts.bundle);
    plan.backup_ref = std::move(parts.backup_ref);
    plan.restore_target_digest = std::move(parts.restore_target_digest);
    plan.native_capture = std::move(parts.native_capture);
    plan.permission_profile = std::move(parts.permission_profile);
    plan.target_scope = parts.target_scope;
    // Comes from the build, not from the parts, so a planner cannot choose another platform.
    plan.platform = platform_descriptor();
    plan.expires_at = std::move(parts.expires_at);
    plan.software_prefix = std::move(parts.software_prefix);
    plan.expected_software_digest = std::move(parts.expected_software_digest);
    plan.software_version = std::move(parts.software_version);
    plan.software_artifacts = std::move(parts.software_artifacts);
    plan.end_state = std::move(parts.end_state);
    plan.instruction_path = std::move(parts.instruction_path);
    plan.instruction_text = std::move(parts.instruction_text);
    plan.instruction_observed_digest = std::move(parts.instruction_observed_digest);
    plan.instruction_observed_present = parts.instruction_observed_present;
    plan.effects = std::move(parts.effects);
    return plan;
}

}  // namespace vss::protocol
