/*
 * Checks two steps that tie a v2 bundle to its adaptations. check_bundle_v2_adaptations looks at
 * the manifest alone: the profile binding, the sorted adaptations and the match between files and
 * their owners. check_projection_profile then compares that binding and the component kinds with
 * what a provider offers. The tests start from a manifest that passes, change one thing and
 * compare the refusal's code and text.
 */
#include "protocol/bundle/bundle_adaptations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "support/bundle_builder.hpp"

namespace vss::protocol::bundle_adaptations_test {
namespace {

using core::ProviderErrorCode;
using core::WireRefusal;

// The test bundle's manifest: adaptations instruction.main (AGENTS.md) and skill.review
// (skills/review/SKILL.md), bound to the global profile.
BundleManifest built_manifest(const testing::BundleRecipe& recipe = {}) {
    // The built manifest is written out as JSON and parsed again, so the rules see what a real
    // bundle.json would give them.
    auto manifest = parse_bundle_manifest(core::json::to_compact(testing::build_bundle(recipe).manifest));
    // The failure is recorded and an empty manifest returned, because a function with a return
    // value cannot use ASSERT.
    if (!manifest) ADD_FAILURE() << manifest.error().detail();
    return manifest.value_or(BundleManifest{});
}

// One broken rule: edit is applied to a fresh valid manifest, and the check must then answer with
// exactly this code and detail.
struct AdaptationCase {
    std::string label;
    std::function<void(BundleManifest&)> edit;
    ProviderErrorCode code;
    std::string detail;
};

TEST(BundleAdaptations, EachRuleOfAV2ManifestRefusesInOrder) {
    const auto MISMATCH = ProviderErrorCode::adaptation_binding_mismatch;
    // Shared by the cases where the id is empty, the digest is not lower case, or only one of
    // manifest and binding names user_root. The text does not tell these apart.
    const std::string incomplete = "bundle v2's profile binding is incomplete or names another scope";
    const std::string not_closed = "bundle files do not close over the declared component adaptations";
    // Several edits break more than one rule, and the expected text shows which is tested first.
    // Giving both adaptations the id instruction.main also leaves the files of skill.review
    // without an owner, yet the sorting refusal is expected. In the same way, the member paths
    // "skills/a:b" and "skills/b", "skills/a" no longer cover the skill's file, but the path rule
    // and the sorting rule answer before the closure rule does. Moving a check can therefore
    // change the refusal a caller sees.
    const std::vector<AdaptationCase> cases = {
        {"format", [](BundleManifest& m) { m.bundle_format = "olvo-bundle/1"; },
         ProviderErrorCode::unsupported_bundle_format, "the manifest declares olvo-bundle/1"},
        {"no binding", [](BundleManifest& m) { m.projection_profile.reset(); },
         ProviderErrorCode::adaptation_binding_missing, "bundle v2 has no projection_profile"},
        {"no adaptations", [](BundleManifest& m) { m.component_adaptations.clear(); },
         ProviderErrorCode::adaptation_binding_missing, "bundle v2 has no component_adaptations"},
        {"empty profile id", [](BundleManifest& m) { m.projection_profile->profile_id.clear(); },
         ProviderErrorCode::projection_profile_mismatch, incomplete},
        {"upper-case profile digest",
         [](BundleManifest& m) { m.projection_profile->profile_digest = "sha256:" + std::string(64, 'A'); },
         ProviderErrorCode::projection_profile_mismatch, incomplete},
        {"scoped binding of an unscoped manifest", [](BundleManifest& m) { m.projection_profile->target_scope = "user_root"; },
         ProviderErrorCode::projection_profile_mismatch, incomplete},
        {"global binding of a scoped manifest", [](BundleManifest& m) { m.target_scope = "user_root"; },
         ProviderErrorCode::projection_profile_mismatch, incomplete},
        {"repeated stable id",
         [](BundleManifest& m) { m.component_adaptations[1].stable_id = m.component_adaptations[0].stable_id; },
         MISMATCH, "component_adaptations are not strictly sorted by stable_id"},
        {"unsorted", [](BundleManifest& m) { std::swap(m.component_adaptations[0], m.component_adaptations[1]); },
         MISMATCH, "component_adaptations are not strictly sorted by stable_id"},
        {"passport digest", [](BundleManifest& m) { m.component_adaptations[1].passport_digest = "sha256:x"; },
         MISMATCH, "adaptation for skill.review is not canonical"},
        {"adaptation id", [](BundleManifest& m) { m.component_adaptations[0].adaptation_id.pop_back(); }, MISMATCH,
         "adaptation for instruction.main is not canonical"},
        {"artifact size", [](BundleManifest& m) { m.component_adaptations[0].projection_artifact.size_bytes = 0; },
         MISMATCH, "adaptation for instruction.main is not canonical"},
        {"no member paths", [](BundleManifest& m) { m.component_adaptations[1].member_paths.clear(); }, MISMATCH,
         "adaptation for skill.review is not canonical"},
        {"member path rule", [](BundleManifest& m) { m.component_adaptations[1].member_paths = {"skills/a:b"}; },
         ProviderErrorCode::path_not_relative,
         "\"skills/a:b\" has the segment \"a:b\", which carries a colon; on Windows that opens an alternate data "
         "stream rather than naming a file, wherever in the segment it appears"},
        {"unsorted member paths",
         [](BundleManifest& m) { m.component_adaptations[1].member_paths = {"skills/b", "skills/a"}; }, MISMATCH,
         "member_paths for skill.review are not strictly sorted"},
        {"file without owner", [](BundleManifest& m) { m.files[0].owner.clear(); }, MISMATCH, not_closed},
        {"file of another adaptation's path",
         [](BundleManifest& m) { m.files[0].owner = "skill.review"; }, MISMATCH, not_closed},
        {"adaptation owning no file",
         [](BundleManifest& m) {
             // Copying a valid adaptation keeps its other fields canonical, and "skill.zzz" sorts
             // after "skill.review", so the earlier rules still hold. The file goes on naming
             // skill.review as its owner, which leaves the new adaptation with none.
             ComponentAdaptationBinding extra = m.component_adaptations[1];
             extra.stable_id = "skill.zzz";
             m.component_adaptations.push_back(extra);
         },
         MISMATCH, not_closed},
    };
    for (const AdaptationCase& c : cases) {
        // Built anew for each case, so that no edit carries over into the next.
        BundleManifest manifest = built_manifest();
        c.edit(manifest);
        auto result = check_bundle_v2_adaptations(manifest);
        // A case that wrongly passes has no error to read, so the test stops here and the label
        // tells which case it was.
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error(), WireRefusal::refusal(c.code, c.detail)) << c.label << ": " << result.error().detail();
    }
}

TEST(BundleAdaptations, AWellFormedManifestPasses) {
    BundleManifest manifest = built_manifest();
    // Closure does not ask for a file behind every member path: this one has none and the manifest
    // still passes. It can go at the end because 'u' sorts after the 'S' of SKILL.md, which keeps
    // the paths strictly sorted.
    manifest.component_adaptations[1].member_paths.push_back("skills/review/unused.md");
    EXPECT_TRUE(check_bundle_v2_adaptations(manifest).has_value());
    // The scoped counterpart of the two refused scope cases: here the manifest and its binding
    // both name user_root.
    testing::BundleRecipe user_root;
    user_root.files = {{"skills/a/SKILL.md", "a", "skill.a", "skill"}};
    user_root.scope = core::TargetScope::user_root;
    EXPECT_TRUE(check_bundle_v2_adaptations(built_manifest(user_root)).has_value());
}

TEST(BundleAdaptations, TheBindingMustNameTheProvidersProfile) {
    const std::vector<std::string> global_kinds = {"instruction", "skill"};
    const std::vector<std::string> projection_kinds = {"native_files"};
    const BundleManifest manifest = built_manifest();
    const ProjectionProfileBinding& binding = *manifest.projection_profile;
    // Taken from the manifest's own binding, so it matches by construction and the later views
    // differ from it in one field. A provider without a scope goes with a binding that says
    // "global".
    const ProviderProfileView global{binding.profile_id, binding.profile_digest, std::nullopt, global_kinds,
                                     projection_kinds};
    EXPECT_TRUE(check_projection_profile(manifest, global).has_value());

    const auto compiled_elsewhere = WireRefusal::refusal(ProviderErrorCode::projection_profile_mismatch,
                                                         "bundle v2 was compiled for a different provider projection "
                                                         "profile");
    const std::string zeros = "sha256:" + std::string(64, '0');
    // The id, scope and kinds still match, so the digest alone has to cause the refusal.
    ProviderProfileView other_digest = global;
    other_digest.digest = zeros;
    EXPECT_EQ(check_projection_profile(manifest, other_digest).error(), compiled_elsewhere);
    // A scope that differs gives the same refusal as a digest that differs.
    BundleManifest project = manifest;
    project.projection_profile->target_scope = "project";
    EXPECT_EQ(check_projection_profile(project, global).error(), compiled_elsewhere);

    const std::vector<std::string> skill_only = {"skill"};
    // With "instruction" gone from the provider's kinds, the profile itself still matches and the
    // refusal names the adaptation that no longer fits.
    ProviderProfileView narrow = global;
    narrow.component_kinds = skill_only;
    EXPECT_EQ(check_projection_profile(manifest, narrow).error(),
              WireRefusal::refusal(ProviderErrorCode::adaptation_binding_mismatch,
                                   "adaptation for instruction.main names a kind outside the selected profile"));
    // The projection kind is held against the provider's list as well. It shares its text with the
    // component kind, and instruction.main passes, so skill.review is the one named.
    BundleManifest plugin = manifest;
    plugin.component_adaptations[1].projection_kind = "plugin";
    EXPECT_EQ(check_projection_profile(plugin, global).error(),
              WireRefusal::refusal(ProviderErrorCode::adaptation_binding_mismatch,
                                   "adaptation for skill.review names a kind outside the selected profile"));
    // A manifest that never went through the adaptation check can lack the binding, and that must
    // end in a refusal too.
    BundleManifest unbound = manifest;
    unbound.projection_profile.reset();
    EXPECT_EQ(check_projection_profile(unbound, global).error().code(), ProviderErrorCode::adaptation_binding_missing);
}

}  // namespace
}  // namespace vss::protocol::bundle_adaptations_test
