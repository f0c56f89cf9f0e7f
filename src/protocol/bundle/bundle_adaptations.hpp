#pragma once
// A bundle of format "olvo-bundle/2" is compiled for one projection profile of one
// provider and one target scope, and describes its content as component adaptations,
// each with the exact bundle paths it contributes. These checks make such a manifest
// well formed and hold its binding against the provider's own profile.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "protocol/bundle/bundle_manifest.hpp"

namespace vss::protocol {

inline constexpr std::string_view BUNDLE_FORMAT_V2 = "olvo-bundle/2";
inline constexpr std::string_view GLOBAL_SCOPE_NAME = "global";

// What the binding is compared with: the provider's projection profile built for the
// bound scope.
struct ProviderProfileView {
    std::string_view profile_id;
    std::string_view digest;
    std::optional<core::TargetScope> target_scope;  // none: the global profile
    std::span<const std::string> component_kinds;
    std::span<const std::string> projection_kinds;
};

// Format, binding present and complete, adaptations sorted and canonical with sorted
// member paths that pass the path rules, and the file table's owners and paths closing
// over the adaptations exactly.
core::WireResult<void> check_bundle_v2_adaptations(const BundleManifest& manifest);

core::WireResult<void> check_projection_profile(const BundleManifest& manifest, const ProviderProfileView& profile);

}  // namespace vss::protocol
