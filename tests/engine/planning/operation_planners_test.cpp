/*
 * Pins the exact text that planning an install, a replacement or a removal gives back, whether
 * effect lines or a refusal. A test describes a bundle as a recipe, request_for builds the archive
 * on disk and names it in a request, and a planner runs on that request; the install planner also
 * gets the temporary directory as its target. Most results are compared whole and in order, so
 * rewording or reordering a planned effect shows up here. Some requests are altered after they are
 * built, to reach states that building a bundle would not produce.
 */
#include "engine/planning/operation_planners.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/reader.hpp"
#include "support/bundle_builder.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::operation_planners_test {
namespace {

using protocol::OperationKind;
using protocol::PlanRequest;

// A request naming the recipe's bundle, written to a file of its own in `dir`.
PlanRequest request_for(OperationKind op, const testing::BundleRecipe& recipe, const testing::TempDir& dir) {
    // The counter runs on across the whole test process, so several requests made in one directory
    // get archives of different names, and a later one does not overwrite an archive that an
    // earlier request still names.
    static int written = 0;
    PlanRequest request;
    request.operation = op;
    request.bundle = testing::write_bundle(testing::build_bundle(recipe),
                                           dir.join("bundle-" + std::to_string(++written) + ".zip"));
    return request;
}

core::CanonicalTarget target_of(const testing::TempDir& dir) {
    return *core::canonicalize_target(dir.path(), ".vesk-setup-system");
}

testing::RecipeFile skill_file(const std::string& path) { return {path, "content of " + path, "skill.all", "skill"}; }

// Only the first sixteen paths in byte order are named; the count line counts them all.
TEST(InstallPlanner, NamesTheFirstSixteenPathsInByteOrder) {
    testing::TempDir dir;
    testing::BundleRecipe recipe;
    recipe.files.clear();
    // Counting down hands the files over in the reverse of the expected order, so the ascending
    // list below has to come from sorting. The two-digit padding makes byte order agree with
    // number order: s02 comes before s10, where s2 would come after it.
    for (int i = 39; i >= 0; --i) {
        char name[32];
        std::snprintf(name, sizeof name, "skills/s%02d/SKILL.md", i);
        recipe.files.push_back(skill_file(name));
    }
    recipe.files.push_back(skill_file("skills/S/SKILL.md"));  // upper case sorts first
    auto effects = plan_install_effects(target_of(dir), request_for(OperationKind::replace, recipe, dir));
    ASSERT_TRUE(effects) << effects.error().display();
    std::vector<std::string> expected = {
        "capture the current target into a new backup slot",
        "only the files this provider recorded writing go; anything else under the same root is left alone",
        "write the 41 declared files over the entries this provider owns", "write skills/S/SKILL.md"};
    // The upper-case path took the first of the sixteen places, which leaves fifteen: s00 to s14.
    // The other 25 files, s15 to s39, get no line of their own but are part of the 41.
    for (int i = 0; i < 15; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "write skills/s%02d/SKILL.md", i);
        expected.emplace_back(line);
    }
    EXPECT_EQ(*effects, expected);
}

TEST(InstallPlanner, Refusals) {
    testing::TempDir dir;
    testing::BundleRecipe contributing;
    contributing.edit_manifest = [](core::json::Value& manifest) {
        // A reference into the manifest, so the insert below changes the manifest itself and not a
        // copy of its first file row.
        core::json::Value& row = (*manifest.find("files")->as_array())[0];
        row.insert("contribution", *core::json::parse(R"({"parser_id":"toml/1","ownership_key":"k","host_digest":{"any":[1]}})"));
    };
    testing::BundleRecipe user_root;
    user_root.scope = core::TargetScope::user_root;
    user_root.files = {skill_file("skills/a/SKILL.md")};

    PlanRequest no_bundle;
    no_bundle.operation = OperationKind::install;
    PlanRequest forward = request_for(OperationKind::install, {}, dir);
    forward.recovery_mode = "forward";
    // Uses the same recipe as the last refused case below, which leaves target_scope unset; the
    // scope in the request is what separates being planned from being refused.
    PlanRequest scoped = request_for(OperationKind::install, user_root, dir);
    scoped.target_scope = core::TargetScope::user_root;
    PlanRequest tampered = request_for(OperationKind::install, {}, dir);
    // The archive on disk stays as it was built, while the request now claims the digest of other
    // bytes.
    tampered.bundle->artifact_digest = core::sha256_digest_text("other");

    struct Case {
        std::string name;
        PlanRequest request;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"no bundle", no_bundle, "unsupported_bundle_format: install arrives as a bundle, and none was named"},
        {"claim", tampered, "digest_mismatch: the artifact bytes do not hash to the digest that named them"},
        {"contribution", request_for(OperationKind::install, contributing, dir),
         "unsupported_operation: assembled contributions require explicit forward configuration recovery"},
        {"global request of a user_root bundle", request_for(OperationKind::install, user_root, dir),
         "projection_profile_mismatch: bundle v2's bound scope differs from the requested target scope"},
    };
    for (const Case& c : cases) {
        auto effects = plan_install_effects(target_of(dir), c.request);
        ASSERT_FALSE(effects) << c.name;
        EXPECT_EQ(effects.error().display(), c.refusal) << c.name;
    }
    // The user_root bundle is planned for a user_root request.
    EXPECT_TRUE(plan_install_effects(target_of(dir), scoped));
    // A forward plan of the same bundle is dry-run on the (empty) target and says it keeps
    // no backup.
    auto forward_effects = plan_install_effects(target_of(dir), forward);
    ASSERT_TRUE(forward_effects) << forward_effects.error().display();
    EXPECT_EQ(forward_effects->front(),
              "retain desired bytes until forward recovery completes; create no configuration backup");
}

// Recorded paths the bundle does not carry are removed first, in recorded order; then
// each bundle file is left at its bytes, in path order.
TEST(RemovePlanner, EndStatesOfARemoveThatKeepsFiles) {
    testing::TempDir dir;
    testing::BundleRecipe recipe;
    recipe.files = {{"skills/z/SKILL.md", "zz", "skill.z", "skill"}, {"AGENTS.md", "# kept\n", "main", "instruction"}};
    const PlanRequest request = request_for(OperationKind::remove, recipe, dir);
    // AGENTS.md is both recorded and in the bundle, so it gets no removal and ends at the bundle's
    // bytes. Neither input is in byte order, which tells the two rules apart: removals keep the
    // recorded order, bundle files are sorted by path.
    auto planned = plan_remove_effects(request, {"skills/old/SKILL.md", "AGENTS.md", "config.toml"});
    ASSERT_TRUE(planned) << planned.error().display();
    EXPECT_EQ(planned->effects,
              (std::vector<std::string>{"capture the current target before removing",
                                        "only the files this provider recorded writing go; anything else under the "
                                        "same root is left alone"}));
    EXPECT_EQ(planned->end_state,
              (std::vector<protocol::EndState>{
                  protocol::removed_effect("skills/old/SKILL.md"), protocol::removed_effect("config.toml"),
                  protocol::final_bytes_effect("AGENTS.md", "files/AGENTS.md", core::sha256_digest_text("# kept\n"), 7),
                  protocol::final_bytes_effect("skills/z/SKILL.md", "files/skills/z/SKILL.md",
                                               core::sha256_digest_text("zz"), 2)}));

    PlanRequest without = request;
    without.bundle.reset();
    // With no bundle there are no final bytes to state, so the end state is empty even though a
    // recorded path was passed. The effect lines stay the same.
    auto plain = plan_remove_effects(without, {"AGENTS.md"});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->effects, planned->effects);
    EXPECT_TRUE(plain->end_state.empty());
}

}  // namespace
}  // namespace vss::engine::operation_planners_test
