/*
 * Checks that a v2 manifest is consistent in itself, and that it fits the provider profile it is
 * to be used with. The first check walks the adaptations once, testing order and content while it
 * collects pairs of owner and path, and then holds the file table against those pairs. The second
 * compares only the profile binding and the kinds, so format, sorting and path rules are tested by
 * the first alone. Both read the manifest without changing it and stop at the first refusal.
 */
#include "protocol/bundle/bundle_adaptations.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "protocol/bundle/bundle_path.hpp"

namespace vss::protocol {

namespace {

using core::ProviderErrorCode;

std::unexpected<core::WireRefusal> binding_mismatch(std::string detail) {
    return core::refuse(ProviderErrorCode::adaptation_binding_mismatch, std::move(detail));
}

std::unexpected<core::WireRefusal> no_profile_binding() {
    return core::refuse(ProviderErrorCode::adaptation_binding_missing, "bundle v2 has no projection_profile");
}

// Tests one adaptation's own fields; sorting and the path rules are left to the caller. A
// projection artifact of 0 bytes or an empty member_paths fails even when each digest is well
// formed.
bool canonical(const ComponentAdaptationBinding& a) {
    return !a.stable_id.empty() && !a.version.empty() && is_sha256_digest(a.passport_digest) &&
           is_adaptation_id(a.adaptation_id) && is_sha256_digest(a.projection_artifact.digest) &&
           a.projection_artifact.size_bytes != 0 && !a.provider_component_kind.empty() &&
           !a.projection_kind.empty() && !a.member_paths.empty();
}

bool contains(std::span<const std::string> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

core::WireResult<void> check_bundle_v2_adaptations(const BundleManifest& manifest) {
    if (manifest.bundle_format != BUNDLE_FORMAT_V2) {
        return core::refuse(ProviderErrorCode::unsupported_bundle_format,
                            "the manifest declares " + manifest.bundle_format);
    }
    if (!manifest.projection_profile) return no_profile_binding();
    if (manifest.component_adaptations.empty()) {
        return core::refuse(ProviderErrorCode::adaptation_binding_missing, "bundle v2 has no component_adaptations");
    }
    const ProjectionProfileBinding& binding = *manifest.projection_profile;
    // A manifest with no target_scope counts as global, so its binding must say "global" too; a
    // binding to "project" would then be refused.
    const std::string_view own_scope = manifest.target_scope ? std::string_view(*manifest.target_scope)
                                                             : GLOBAL_SCOPE_NAME;
    if (binding.profile_id.empty() || !is_sha256_digest(binding.profile_digest) || binding.target_scope != own_scope) {
        return core::refuse(ProviderErrorCode::projection_profile_mismatch,
                            "bundle v2's profile binding is incomplete or names another scope");
    }

    std::set<std::pair<std::string_view, std::string_view>> member_pairs;
    const std::string* previous = nullptr;
    for (const ComponentAdaptationBinding& adaptation : manifest.component_adaptations) {
        // Strictly less is required, so one comparison refuses both wrong order and repeats: "a",
        // "a" fails just as "b", "a" does.
        if (previous != nullptr && !(*previous < adaptation.stable_id)) {
            return binding_mismatch("component_adaptations are not strictly sorted by stable_id");
        }
        previous = &adaptation.stable_id;
        if (!canonical(adaptation)) return binding_mismatch("adaptation for " + adaptation.stable_id + " is not canonical");
        const std::string* previous_path = nullptr;
        for (const std::string& path : adaptation.member_paths) {
            VSS_TRY_VOID(check_bundle_path(path));
            if (previous_path != nullptr && !(*previous_path < path)) {
                return binding_mismatch("member_paths for " + adaptation.stable_id + " are not strictly sorted");
            }
            previous_path = &path;
            // Both halves are views into the manifest's strings, which outlive the set.
            member_pairs.emplace(adaptation.stable_id, path);
        }
    }

    std::set<std::string_view> owners;
    bool closed = true;
    for (const BundleFile& file : manifest.files) {
        owners.insert(file.owner);
        // A row passes only if its own owner lists its path; the same path under another
        // adaptation does not count.
        if (!member_pairs.contains({file.owner, file.path})) closed = false;
    }
    std::set<std::string_view> adaptation_ids;
    for (const ComponentAdaptationBinding& adaptation : manifest.component_adaptations) {
        adaptation_ids.insert(adaptation.stable_id);
    }
    // The two sets must be equal, so an adaptation that owns no row is refused as well as a row
    // with an unknown owner. An empty file table therefore fails here, since at least one
    // adaptation is declared.
    if (!closed || owners != adaptation_ids) {
        return binding_mismatch("bundle files do not close over the declared component adaptations");
    }
    return {};
}

core::WireResult<void> check_projection_profile(const BundleManifest& manifest, const ProviderProfileView& profile) {
    if (!manifest.projection_profile) return no_profile_binding();
    const ProjectionProfileBinding& binding = *manifest.projection_profile;
    const std::string_view profile_scope = profile.target_scope ? core::target_scope_name(*profile.target_scope)
                                                                : GLOBAL_SCOPE_NAME;
    if (binding.profile_id != profile.profile_id || binding.profile_digest != profile.digest ||
        binding.target_scope != profile_scope) {
        return core::refuse(ProviderErrorCode::projection_profile_mismatch,
                            "bundle v2 was compiled for a different provider projection profile");
    }
    // An empty adaptation list passes this loop; check_bundle_v2_adaptations is what refuses it.
    for (const ComponentAdaptationBinding& adaptation : manifest.component_adaptations) {
        if (!contains(profile.component_kinds, adaptation.provider_component_kind) ||
            !contains(profile.projection_kinds, adaptation.projection_kind)) {
            return binding_mismatch("adaptation for " + adaptation.stable_id +
                                    " names a kind outside the selected profile");
        }
    }
    return {};
}

}  // namespace vss::protocol
