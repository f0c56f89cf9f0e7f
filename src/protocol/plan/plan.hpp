#pragma once
// The plan record: one planned operation bound to this provider build, to the observed
// state of its target and to the caller's expiry. Planners gather a PlanParts;
// validate_plan_invariants refuses parts that do not fit their operation and otherwise
// builds the Plan. The Plan's fields, in order, are the members of the plan artifact
// (plan_artifact.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/bundle_claim.hpp"
#include "protocol/plan/operation_kind.hpp"

namespace vss::protocol {

inline constexpr std::string_view PLAN_FORMAT = "olvo-provider-plan/3";
inline constexpr std::uint32_t PROTOCOL_VERSION = 3;

inline constexpr std::string_view END_STATE_FINAL_BYTES = "final_bytes";
inline constexpr std::string_view END_STATE_REMOVED = "removed";

// One per-path end state of a remove plan.
struct EndState {
    std::string path;
    std::string end_state;  // "final_bytes" or "removed"
    std::optional<std::string> member;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> byte_length;

    friend bool operator==(const EndState&, const EndState&) = default;
};

EndState final_bytes_effect(std::string path, std::string member, std::string sha256, std::uint64_t byte_length);
EndState removed_effect(std::string path);

// What the roots of a native capture are relative to.
enum class NativeBaseRoot : std::uint8_t { target = 0, parent = 1 };
std::string_view native_base_root_name(NativeBaseRoot base);

// The binding of a complete native capture.
struct NativeCapture {
    NativeBaseRoot base_root = NativeBaseRoot::target;
    std::vector<std::string> roots;
    std::vector<std::string> excluded;
    std::string current_digest;
    std::optional<std::string> restore_digest;

    friend bool operator==(const NativeCapture&, const NativeCapture&) = default;
};

// One downloadable harness artifact of a software plan.
struct SoftwareArtifact {
    std::string platform;  // "linux/x86_64"
    std::string url;
    std::string sha256;
    std::uint64_t byte_length = 0;
    std::string entry_point;

    friend bool operator==(const SoftwareArtifact&, const SoftwareArtifact&) = default;
};

// The bundle an install or replace plan is bound to: a BundleClaim without its path.
struct PlanBundle {
    std::string bundle_format;
    std::string bundle_digest;
    std::string artifact_digest;
    std::uint64_t bundle_size = 0;

    friend bool operator==(const PlanBundle&, const PlanBundle&) = default;
};

PlanBundle copy_plan_request_record(const BundleClaim& claim);

// The platform this build runs on; fixed at build time, never detected.
struct PlatformDescriptor {
    std::string os;
    std::string arch;

    // {"os": ..., "arch": ...}, in that order.
    core::json::Value to_json() const;
    friend bool operator==(const PlatformDescriptor&, const PlatformDescriptor&) = default;
};

// A fresh copy on each call.
PlatformDescriptor platform_descriptor();

// An owned text of a path's bytes, ill-formed UTF-8 replaced by U+FFFD.
std::string copy_plan_string(std::string_view path_bytes);

// What a planner hands to validate_plan_invariants.
struct PlanParts {
    std::string provider_id;
    std::string provider_version;
    std::string provider_build_digest;
    std::string provider_release_digest;
    std::string operation_id;
    std::string canonical_target;
    std::string expected_target_digest;
    std::string projection_profile_digest;
    std::string expires_at;

    std::optional<std::string> software_prefix;
    std::optional<std::string> expected_software_digest;
    std::optional<std::string> software_version;

    OperationKind operation = OperationKind::install;
    std::optional<core::TargetScope> target_scope;

    std::vector<std::string> effects;
    std::vector<EndState> end_state;
    std::vector<SoftwareArtifact> software_artifacts;

    std::optional<PlanBundle> bundle;
    std::optional<std::string> backup_ref;
    std::optional<std::string> restore_target_digest;
    std::optional<std::string> permission_profile;
    std::optional<NativeCapture> native_capture;

    std::optional<std::string> instruction_path;
    std::optional<std::string> instruction_text;
    std::optional<std::string> instruction_observed_digest;
    std::optional<bool> instruction_observed_present;
};

// The validated record. The operation and the scope are kept as their kinds; the artifact
// writes their wire names.
struct Plan {
    std::string format{PLAN_FORMAT};
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    std::string provider_id;
    std::string provider_version;
    std::string provider_build_digest;
    std::string provider_release_digest;
    std::string operation_id;
    OperationKind operation = OperationKind::install;
    std::string canonical_target;
    std::string expected_target_digest;
    std::string projection_profile_digest;
    std::optional<PlanBundle> bundle;
    std::optional<std::string> backup_ref;
    std::optional<std::string> restore_target_digest;
    std::optional<NativeCapture> native_capture;
    std::optional<std::string> recovery_mode;  // absent here; forward configuration plans carry it
    std::optional<std::string> permission_profile;
    std::optional<core::TargetScope> target_scope;
    PlatformDescriptor platform;
    std::string expires_at;
    std::optional<std::string> software_prefix;
    std::optional<std::string> expected_software_digest;
    std::optional<std::string> software_version;
    std::vector<SoftwareArtifact> software_artifacts;
    std::vector<EndState> end_state;
    std::optional<std::string> instruction_path;
    std::optional<std::string> instruction_text;
    std::optional<std::string> instruction_observed_digest;
    std::optional<bool> instruction_observed_present;
    std::vector<std::string> effects;
};

// Checks the parts against their operation, first failing rule only (every refusal is
// provider_unavailable), then builds the plan.
core::WireResult<Plan> validate_plan_invariants(PlanParts parts);

// The plan of parts that passed the checks: constant fields filled, the rest moved over.
Plan build_plan(PlanParts parts);

}  // namespace vss::protocol
