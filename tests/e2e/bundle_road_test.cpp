// Setups that arrive as bundles, driven over the protocol as a consumer program drives
// them: validate-bundle, plan-operation and apply-operation of install, replace and a
// remove that keeps files, and a bundle that changed after it was planned.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/state/provider_state.hpp"
#include "e2e/protocol_fixture.hpp"
#include "protocol/plan/plan_artifact.hpp"
#include "support/bundle_builder.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::bundle_road_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string EMPTY_DIGEST = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string RECORDED_ONLY =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

std::vector<std::string> claim_words(const protocol::BundleClaim& claim) {
    return {"--bundle",        claim.bundle,         "--bundle-format", claim.bundle_format,
            "--bundle-digest", claim.bundle_digest,  "--artifact-digest", claim.artifact_digest,
            "--bundle-size",   std::to_string(claim.bundle_size)};
}

// The four summary members as plan-operation and validate-bundle print them.
std::string summary_members(const protocol::BundleClaim& claim) {
    return R"("bundle_format":")" + claim.bundle_format + R"(","bundle_digest":")" + claim.bundle_digest +
           R"(","artifact_digest":")" + claim.artifact_digest + R"(","bundle_size":)" +
           std::to_string(claim.bundle_size);
}

std::string compact_member(const core::json::Value& object, std::string_view name) {
    const core::json::Value* member = object.find(name);
    return member ? core::json::to_compact(*member) : std::string("absent");
}

class BundleRoad : public ::testing::Test {
protected:
    // A bundle written to the store under `name`, with the claim naming exactly it.
    protocol::BundleClaim bundle(const std::string& name, std::vector<RecipeFile> files) {
        BundleRecipe recipe;
        recipe.files = std::move(files);
        return write_bundle(build_bundle(recipe), store.join(name));
    }

    ApprovedPlan plan(const std::string& operation, const protocol::BundleClaim& claim) {
        return plan_to_file(plan_words(t, operation, claim_words(claim)),
                            store.join(operation + std::to_string(++count) + ".json"));
    }

    RunResult apply(const ApprovedPlan& approved, const protocol::BundleClaim& claim) const {
        return run_quiet(apply_words(t, approved, claim_words(claim)));
    }

    // The whole answer line of an apply that succeeded.
    std::string verified_line(const std::string& operation, const ApprovedPlan& approved,
                              const std::string& expected_digest, const std::string& slot,
                              const std::string& setup_id) const {
        return R"({"state":"verified","operation":")" + operation + R"(","plan_digest":")" + approved.digest +
               R"(","expected_target_digest":")" + expected_digest + R"(","target_identity_digest":")" +
               state().target_identity_digest + R"(","backup_ref":")" + slot + R"(","setup_id":)" + setup_id + "}\n";
    }

    core::ProviderState state() const { return recorded_state(t); }

    Tree files() const { return user_visible_tree(t); }

    // Installs the default bundle (AGENTS.md and skills/review/SKILL.md) over the protocol.
    void install_default() {
        const protocol::BundleClaim claim = bundle("default.zip", default_bundle_files());
        RunResult r = apply(plan("install", claim), claim);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
    }

    TempDir dir;
    TempDir store;
    const std::string t = dir.path();
    int count = 0;
};

TEST_F(BundleRoad, ABundleIsValidatedPlannedAndAppliedIntoAnEmptyTarget) {
    const protocol::BundleClaim claim = bundle("setup.zip", default_bundle_files());

    RunResult validated = run_quiet({"validate-bundle", "--target", t, "--json", "--bundle", claim.bundle,
                                     "--bundle-format", claim.bundle_format, "--bundle-digest", claim.bundle_digest,
                                     "--artifact-digest", claim.artifact_digest, "--bundle-size",
                                     std::to_string(claim.bundle_size)});
    EXPECT_EQ(validated.out, "{" + summary_members(claim) + R"(,"valid":true})" "\n");

    RunResult planned = run_quiet(plan_words(t, "install", claim_words(claim)));
    EXPECT_EQ(planned.status, 0);
    EXPECT_EQ(planned.err, "");
    const core::json::Value answer = answer_of(planned);
    const core::json::Value* plan = answer.find("plan");
    ASSERT_NE(plan, nullptr) << planned.out;
    const std::string effects =
        R"(["capture the current target into a new backup slot",")" + RECORDED_ONLY +
        R"(","write the 2 declared files over the entries this provider owns","write AGENTS.md",)"
        R"("write skills/review/SKILL.md"])";
    const std::string plan_digest = *core::tagged_canonical_digest("olvo:provider-plan:v3", *plan);
    EXPECT_EQ(planned.out, R"({"state":"planned","plan_digest":")" + plan_digest + R"(","effects":)" + effects +
                               R"(,"expected_target_digest":")" + EMPTY_DIGEST + R"(",)" + summary_members(claim) +
                               R"(,"valid":true,"plan":)" + core::json::to_compact(*plan) + "}\n");
    EXPECT_EQ(compact_member(*plan, "bundle"), "{" + summary_members(claim) + "}");
    EXPECT_EQ(compact_member(*plan, "effects"), effects);
    EXPECT_EQ(compact_member(*plan, "end_state"), "absent");
    EXPECT_TRUE(snapshot_tree(t).empty()) << "planning writes nothing";

    const std::string plan_file = store.join("install.json");
    write_file(plan_file, core::json::to_pretty(*plan));
    const ApprovedPlan approved{plan_file, plan_digest};
    RunResult applied = apply(approved, claim);
    EXPECT_EQ(applied.status, 0);
    EXPECT_EQ(applied.out, verified_line("install", approved, EMPTY_DIGEST, "slot-000000000001", "\"setup.example\""));
    EXPECT_EQ(files(), (Tree{{"AGENTS.md", "file 0644 # Agents\n"},
                             {"skills", "dir 0755"},
                             {"skills/review", "dir 0755"},
                             {"skills/review/SKILL.md", "file 0644 ---\nname: review\n---\nReview the change.\n"}}));
    const core::ProviderState recorded = state();
    EXPECT_EQ(recorded.written_paths, (std::vector<std::string>{"AGENTS.md", "skills/review/SKILL.md"}));
    EXPECT_EQ(recorded.setup_stable_id, "setup.example");
    EXPECT_EQ(recorded.bundle_digest, claim.bundle_digest);
    EXPECT_EQ(recorded.artifact_digest, claim.artifact_digest);
}

// A replace withdraws what the old bundle wrote and the new one does not carry (the file,
// not the directory it stood in), writes the new files at their modes, and leaves the
// user's own files alone.
TEST_F(BundleRoad, AReplaceOverAnInstalledBundleLeavesTheUsersFilesAlone) {
    install_default();
    write_file(t + "/skills/mine/SKILL.md", "my own skill\n");
    write_file(t + "/notes.md", "mine\n");
    const protocol::BundleClaim next =
        bundle("next.zip", {{"AGENTS.md", "# Agents, second edition\n", "instruction.main", "instruction"},
                            {"hooks/check.sh", "#!/bin/sh\nexit 0\n", "hook.check", "hook", 0755}});
    const ApprovedPlan approved = plan("replace", next);
    const std::string expected = text_member(*core::json::parse(read_file(approved.file)), "expected_target_digest");
    EXPECT_NE(expected, EMPTY_DIGEST);

    RunResult r = apply(approved, next);
    EXPECT_EQ(r.out, verified_line("replace", approved, expected, "slot-000000000002", "\"setup.example\""));
    EXPECT_EQ(files(), (Tree{{"AGENTS.md", "file 0644 # Agents, second edition\n"},
                             {"hooks", "dir 0755"},
                             {"hooks/check.sh", "file 0755 #!/bin/sh\nexit 0\n"},
                             {"notes.md", "file 0644 mine\n"},
                             {"skills", "dir 0755"},
                             {"skills/mine", "dir 0755"},
                             {"skills/mine/SKILL.md", "file 0644 my own skill\n"},
                             {"skills/review", "dir 0755"}}));
    EXPECT_EQ(state().written_paths, (std::vector<std::string>{"AGENTS.md", "hooks/check.sh"}));
}

// A remove planned with a bundle removes what the provider wrote and leaves the bundle's
// files behind at its bytes, recorded as nobody's.
TEST_F(BundleRoad, ARemoveWithABundleKeepsItsFinalBytes) {
    install_default();
    const protocol::BundleClaim keep = bundle("keep.zip", {{"AGENTS.md", "# left behind\n", "main", "instruction"}});
    const ApprovedPlan approved = plan("remove", keep);
    const auto artifact = core::json::parse(read_file(approved.file));
    ASSERT_TRUE(artifact);
    EXPECT_EQ(compact_member(*artifact, "end_state"),
              R"([{"path":"skills/review/SKILL.md","end_state":"removed"},)"
              R"({"path":"AGENTS.md","end_state":"final_bytes","member":"files/AGENTS.md","sha256":")" +
                  core::sha256_digest_text("# left behind\n") + R"(","byte_length":14}])");
    EXPECT_EQ(compact_member(*artifact, "effects"),
              R"(["capture the current target before removing",")" + RECORDED_ONLY + "\"]");
    EXPECT_EQ(compact_member(*artifact, "bundle"), "{" + summary_members(keep) + "}");

    RunResult r = apply(approved, keep);
    EXPECT_EQ(r.out, verified_line("remove", approved, text_member(*artifact, "expected_target_digest"),
                                   "slot-000000000002", "null"));
    EXPECT_EQ(files(), (Tree{{"AGENTS.md", "file 0644 # left behind\n"},
                             {"skills", "dir 0755"},
                             {"skills/review", "dir 0755"}}));
    EXPECT_TRUE(state().written_paths.empty());
}

// A JSON file the user already has is shared: the bundle's members go in beside the
// user's, a replace takes out the members it no longer writes, a remove only the recorded
// ones (an empty object records none, so the file stays), and a desired file the reader
// refuses is refused before anything is written rather than written over the file whole.
TEST_F(BundleRoad, ASharedJsonFileKeepsTheUsersMembers) {
    const std::string path = "plugins/p/plugin.json";
    const auto json_bundle = [&](const std::string& name, const std::string& content) {
        return bundle(name, {{path, content, "plugin.p", "plugin"}});
    };
    const auto remove_all = [&] {
        const ApprovedPlan removal = plan_to_file(plan_words(t, "remove"), store.join("remove" + std::to_string(++count)));
        RunResult r = run_quiet(apply_words(t, removal));
        ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
    };
    const auto ledger = [&] {
        return exists(t + "/.vesk-setup-system/written-fields.json")
                   ? read_file(t + "/.vesk-setup-system/written-fields.json") : std::string("<none>");
    };
    write_file(t + "/" + path, "{\"mine\": 1}\n");

    const protocol::BundleClaim empty = json_bundle("empty.zip", "{}");
    RunResult r = apply(plan("install", empty), empty);
    ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
    remove_all();
    EXPECT_EQ(read_file(t + "/" + path), R"({"mine":1})");

    const protocol::BundleClaim two = json_bundle("two.zip", R"({"a":1,"b":2})");
    r = apply(plan("install", two), two);
    ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
    EXPECT_EQ(read_file(t + "/" + path), R"({"mine":1,"a":1,"b":2})");
    const protocol::BundleClaim one = json_bundle("one.zip", R"({"a":3})");
    r = apply(plan("replace", one), one);
    ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
    EXPECT_EQ(read_file(t + "/" + path), R"({"mine":1,"a":3})");
    EXPECT_EQ(ledger(), R"({"plugins/p/plugin.json":["a"]})");
    remove_all();
    EXPECT_EQ(read_file(t + "/" + path), R"({"mine":1})");

    const protocol::BundleClaim unreadable = json_bundle("huge.zip", R"({"a":1E400})");
    const Tree before = snapshot_tree(t);
    for (const char* operation : {"install", "replace"}) {
        RunResult planned = run_quiet(plan_words(t, operation, claim_words(unreadable)));
        EXPECT_EQ(planned.out, refusal_line("provider_unavailable",
                                            "the setup's plugins/p/plugin.json does not parse as JSON here; refused "
                                            "rather than writing it over the file whole"));
    }
    EXPECT_EQ(snapshot_tree(t), before);
}


// The plan `approved` bound to another bundle (as a hand-edited plan would be), written
// beside it with the digest of its new text.
ApprovedPlan rebound(const ApprovedPlan& approved, const protocol::BundleClaim& claim) {
    auto plan = core::json::parse(read_file(approved.file));
    EXPECT_TRUE(plan);
    plan->set("bundle", protocol::write_bundle_summary_fields(protocol::copy_plan_request_record(claim)));
    ApprovedPlan out{approved.file + "." + core::sha256_digest_text(claim.bundle).substr(7, 12) + ".json", ""};
    write_file(out.file, core::json::to_pretty(*plan));
    out.digest = core::tagged_canonical_digest(protocol::PLAN_DIGEST_TAG, *plan).value();
    return out;
}

// What is applied is the bundle named now, checked again: one that is not the bundle the
// plan was made with, however sound, is refused before the target is locked.
TEST_F(BundleRoad, ABundleChangedAfterPlanningIsRefusedWithNoEffect) {
    install_default();
    const std::vector<RecipeFile> kept = {{"AGENTS.md", "# left behind\n", "main", "instruction"}};
    const protocol::BundleClaim install_claim = bundle("again.zip", default_bundle_files());
    const ApprovedPlan install_plan = plan("install", install_claim);
    const protocol::BundleClaim keep = bundle("keep.zip", kept);
    const ApprovedPlan remove_plan = plan("remove", keep);

    // The same claim over bytes edited in place (same length, one byte of a member).
    std::string edited = read_file(install_claim.bundle);
    const std::size_t at = edited.find("Review the change.");
    ASSERT_NE(at, std::string::npos);
    edited[at] = 'r';
    write_file(install_claim.bundle, edited);
    // Sound bundles, but not the bytes the remove plan leaves behind.
    const protocol::BundleClaim other_bytes =
        bundle("other.zip", {{"AGENTS.md", "# left elsewhere\n", "main", "instruction"}});
    std::vector<RecipeFile> more = kept;
    more.push_back({"skills/extra/SKILL.md", "extra", "skill.extra", "skill"});
    const protocol::BundleClaim one_more = bundle("more.zip", more);

    struct Case {
        const ApprovedPlan* plan;
        protocol::BundleClaim claim;
        std::string code;
        std::string detail;
    };
    // Plans whose end states no longer match the bundle they name.
    const ApprovedPlan remove_for_other_bytes = rebound(remove_plan, other_bytes);
    const ApprovedPlan remove_for_one_more = rebound(remove_plan, one_more);
    const std::string UNBOUND = "the bundle named at apply is not the bundle this plan was made for; no effect was made";
    const std::vector<Case> cases = {
        {&install_plan, install_claim, "digest_mismatch", "the artifact bytes do not hash to the digest that named them"},
        {&install_plan, one_more, "stale", UNBOUND},
        {&remove_plan, other_bytes, "stale", UNBOUND},
        {&remove_plan, one_more, "stale", UNBOUND},
        {&remove_for_other_bytes, other_bytes, "digest_mismatch",
         "the plan leaves AGENTS.md at bytes the bundle named for apply does not carry; no effect was made"},
        {&remove_for_one_more, one_more, "digest_mismatch",
         "the plan leaves 1 files behind and the bundle carries 2; no effect was made"},
    };
    const Tree before = snapshot_tree(t);
    for (const Case& c : cases) {
        RunResult r = apply(*c.plan, c.claim);
        EXPECT_EQ(r.out, refusal_line(c.code, c.detail));
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(snapshot_tree(t), before);
}

}  // namespace
}  // namespace vss::testing::bundle_road_test
