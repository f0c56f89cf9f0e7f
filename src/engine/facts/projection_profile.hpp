#pragma once
// Projection profiles: for one target scope, which component kinds, projection kinds and
// native namespaces the provider projects into a target, the bundle formats it accepts
// and its limits. A profile's digest is bound into every plan and checked again by apply
// and by bundle validation. The descriptor declares the global profile (no scope) and a
// list of scoped ones; every failure here is a declaration failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"

namespace vss::engine {

inline constexpr std::string_view PROJECTION_DIGEST_TAG = "olvo:provider-projection:v3";
// The one bundle format every profile accepts.
inline constexpr std::string_view BUNDLE_FORMAT = "olvo-bundle/2";

struct ProjectionProfile {
    std::string profile_id;
    std::string digest;
    std::vector<std::string> component_kinds;   // names, in declaration order
    std::vector<std::string> projection_kinds;  // names, in declaration order
    std::vector<std::string> native_namespaces;
    std::vector<std::string> bundle_formats;
    std::optional<core::TargetScope> target_scope;  // none: the global profile
    std::uint64_t max_files = 0;
    std::uint64_t max_bytes = 0;
};

core::WireResult<ProjectionProfile> build_projection_profile(std::string_view profile_id,
                                                             std::span<const core::ComponentKind> component_kinds,
                                                             std::span<const core::ProjectionKind> projection_kinds,
                                                             std::span<const std::string_view> native_namespaces,
                                                             std::uint64_t max_files, std::uint64_t max_bytes,
                                                             std::optional<core::TargetScope> scope);

// The global profile: the native surface id, the global kinds, the managed names.
core::WireResult<ProjectionProfile> global_projection_profile(const core::HarnessDescriptor& descriptor);

// One profile per scoped row of the descriptor, in row order; the first failure ends it.
core::WireResult<std::vector<ProjectionProfile>> scoped_projection_profiles(
    const core::HarnessDescriptor& descriptor);

// The scoped profile of that scope when the descriptor declares one, otherwise the
// global profile (so "project" and no scope select the same one).
core::WireResult<ProjectionProfile> projection_profile_for_scope(const core::HarnessDescriptor& descriptor,
                                                                 std::optional<core::TargetScope> scope);

// The provider-info object of a profile: profile_id, digest, component_kinds,
// projection_kinds, native_namespaces, bundle_formats, max_files, max_bytes, then
// target_scope only for a scoped profile.
core::json::Value encode_projection_profile(const ProjectionProfile& profile);

// Appends "projection_profile" (the global profile) to the provider-info object.
void write_projection_profile(core::json::Value& info, const ProjectionProfile& global);
// Appends "scoped_projection_profiles"; only called with at least one profile.
void write_scoped_projection_profiles(core::json::Value& info, std::span<const ProjectionProfile> scoped);

}  // namespace vss::engine
