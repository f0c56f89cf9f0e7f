/*
 * Turns the descriptor's declarations into validated projection profiles and writes them as JSON.
 * The global and the scoped builders both end in build_projection_profile, which copies the
 * declared lists, refuses incomplete ones and computes the digest last. The digest and the
 * published object take their common members from one helper, insert_profile_body, so the two
 * cannot drift apart. Profiles are built afresh on each call and nothing is cached, so equal
 * descriptors give equal digests.
 */
#include "engine/facts/projection_profile.hpp"

#include "core/digest/sha256.hpp"

namespace vss::engine {

namespace {

using core::json::Array;
using core::json::string_array;
using core::json::Value;

std::unexpected<core::WireRefusal> declaration_failure(std::string text) {
    return std::unexpected(core::WireRefusal::declaration(std::move(text)));
}

// Keeps the order and any repeats of the kinds. The names go into the digest object as an array,
// so reordering a declaration changes the profile's digest.
template <class Kind, class NameOf>
std::vector<std::string> kind_names(std::span<const Kind> kinds, NameOf name_of) {
    std::vector<std::string> names;
    names.reserve(kinds.size());
    for (Kind kind : kinds) names.emplace_back(name_of(kind));
    return names;
}

// Members shared by the digest object and the provider-info object, after profile_id
// (and, for provider-info, the digest).
void insert_profile_body(Value& object, const ProjectionProfile& profile) {
    // Each member written here enters both the digest and the published object: adding, renaming
    // or dropping one changes the profile digests along with provider-info.
    object.insert("component_kinds", string_array(profile.component_kinds));
    object.insert("projection_kinds", string_array(profile.projection_kinds));
    object.insert("native_namespaces", string_array(profile.native_namespaces));
    object.insert("bundle_formats", string_array(profile.bundle_formats));
    object.insert("max_files", profile.max_files);
    object.insert("max_bytes", profile.max_bytes);
    // A global profile gets no target_scope member at all, rather than a null one. A scoped
    // profile that is otherwise identical therefore has a different digest object.
    if (profile.target_scope) object.insert("target_scope", core::target_scope_name(*profile.target_scope));
}

}  // namespace

// Copies every name and namespace into the profile, so the result does not depend on the spans it
// was given. The checks run before the digest is computed, so a returned profile has an identity,
// three non-empty lists, non-zero limits and a digest over exactly those values.
core::WireResult<ProjectionProfile> build_projection_profile(std::string_view profile_id,
                                                             std::span<const core::ComponentKind> component_kinds,
                                                             std::span<const core::ProjectionKind> projection_kinds,
                                                             std::span<const std::string_view> native_namespaces,
                                                             std::uint64_t max_files, std::uint64_t max_bytes,
                                                             std::optional<core::TargetScope> scope) {
    ProjectionProfile profile;
    profile.profile_id = profile_id;
    profile.component_kinds = kind_names(component_kinds, core::component_kind_name);
    profile.projection_kinds = kind_names(projection_kinds, core::projection_kind_name);
    profile.native_namespaces.assign(native_namespaces.begin(), native_namespaces.end());
    profile.bundle_formats = {std::string(BUNDLE_FORMAT)};
    profile.target_scope = scope;
    profile.max_files = max_files;
    profile.max_bytes = max_bytes;

    // Checks the lists in this order and stops at the first empty one: with both projection_kinds
    // and native_namespaces empty, the refusal names projection_kinds. The pairs hold pointers to
    // the lists, so nothing is copied for the check.
    for (auto [list, name] : {std::pair{&profile.component_kinds, "component_kinds"},
                              std::pair{&profile.projection_kinds, "projection_kinds"},
                              std::pair{&profile.native_namespaces, "native_namespaces"}}) {
        if (list->empty()) {
            return declaration_failure(std::string("a projection profile must declare at least one ") + name);
        }
    }
    if (profile.profile_id.empty()) return declaration_failure("a projection profile must have an identity");
    if (max_files == 0 || max_bytes == 0) return declaration_failure("a projection profile limit cannot be zero");

    // The digest cannot cover itself, so this object holds only profile_id and the shared body.
    // The profile must be complete by now: a field changed later would no longer match its digest.
    Value digest_object = Value::object();
    digest_object.insert("profile_id", profile.profile_id);
    insert_profile_body(digest_object, profile);
    auto digest = core::tagged_canonical_digest(PROJECTION_DIGEST_TAG, digest_object);
    // Only the message of the digest error is kept; the refusal itself becomes a declaration
    // failure like the others here.
    if (!digest) return declaration_failure(digest.error().message);
    profile.digest = std::move(*digest);
    return profile;
}

core::WireResult<ProjectionProfile> global_projection_profile(const core::HarnessDescriptor& descriptor) {
    return build_projection_profile(descriptor.native_surface_id, descriptor.global_component_kinds,
                                    descriptor.global_projection_kinds, descriptor.managed_names,
                                    descriptor.file_limit, descriptor.byte_limit, std::nullopt);
}

namespace {

// Scoped rows share the descriptor's limits.
core::WireResult<ProjectionProfile> scoped_profile_of_row(const core::HarnessDescriptor& descriptor,
                                                          const core::ScopedProfileRow& row) {
    // The row's roots take the place that managed_names has in the global profile, so they become
    // native_namespaces and an empty list of roots is refused.
    return build_projection_profile(row.profile_id, row.component_kinds, row.projection_kinds, row.roots,
                                    descriptor.file_limit, descriptor.byte_limit, row.scope);
}

}  // namespace

core::WireResult<std::vector<ProjectionProfile>> scoped_projection_profiles(
    const core::HarnessDescriptor& descriptor) {
    std::vector<ProjectionProfile> profiles;
    profiles.reserve(descriptor.scoped_profiles.size());
    for (const core::ScopedProfileRow& row : descriptor.scoped_profiles) {
        // A refused row returns at once and drops the profiles already built, so the caller gets
        // the full list or none.
        VSS_TRY(ProjectionProfile profile, scoped_profile_of_row(descriptor, row));
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

core::WireResult<ProjectionProfile> projection_profile_for_scope(const core::HarnessDescriptor& descriptor,
                                                                 std::optional<core::TargetScope> scope) {
    if (scope) {
        for (const core::ScopedProfileRow& row : descriptor.scoped_profiles) {
            // The first row with the scope wins, and only that row is built, so a faulty row for
            // another scope does not fail this call. If the matching row is itself refused, that
            // refusal is returned; there is no fallback to the global profile.
            if (row.scope == *scope) return scoped_profile_of_row(descriptor, row);
        }
    }
    return global_projection_profile(descriptor);
}

// Differs from the digest object only by the digest member, so the digest can be recomputed from
// the published object by taking that member out.
Value encode_projection_profile(const ProjectionProfile& profile) {
    Value object = Value::object();
    object.insert("profile_id", profile.profile_id);
    object.insert("digest", profile.digest);
    insert_profile_body(object, profile);
    return object;
}

void write_projection_profile(Value& info, const ProjectionProfile& global) {
    info.insert("projection_profile", encode_projection_profile(global));
}

void write_scoped_projection_profiles(Value& info, std::span<const ProjectionProfile> scoped) {
    Array profiles;
    profiles.reserve(scoped.size());
    for (const ProjectionProfile& profile : scoped) profiles.push_back(encode_projection_profile(profile));
    info.insert("scoped_projection_profiles", Value(std::move(profiles)));
}

}  // namespace vss::engine
