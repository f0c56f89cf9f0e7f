// Names as long as the file system takes (up to 255 bytes) at every place the program
// stages a file beside its destination: a bundle's files, the user's own files captured
// into a slot and laid back, and a write interrupted and then recovered. Each is written,
// captured, laid back and recovered, and no stage is left beside it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "support/bundle_builder.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::long_names_test {
namespace {

using Tree = std::map<std::string, std::string>;

// Around the point where ".<name>.staging" passes 255 bytes: the last length whose usual
// stage fits, the first that does not, and the longest name there is.
const std::vector<std::size_t> LENGTHS = {246, 247, 250, 255};

std::string name_of(std::size_t length) { return std::string(length - 3, 'n') + ".md"; }

// Whatever a run left beside the files: a name of the stage's form anywhere in the tree.
std::vector<std::string> stages_in(const Tree& tree) {
    std::vector<std::string> found;
    for (const auto& [path, _] : tree) {
        const std::string last = path.substr(path.rfind('/') + 1);
        if (last.starts_with('.') && last.ends_with(".staging")) found.push_back(path);
    }
    return found;
}

class LongBundleNames : public ::testing::TestWithParam<std::size_t> {
protected:
    std::vector<RecipeFile> files() const {
        std::vector<RecipeFile> with = default_bundle_files();
        with.push_back({"skills/review/" + name_of(GetParam()), "long\n", "skill.review", "skill"});
        return with;
    }
    ApprovedPlan plan(const protocol::BundleClaim& claim) {
        return plan_to_file(plan_words(t, "install", bundle_claim_words(claim)), store.join("install.json"));
    }
    TempDir dir;
    TempDir store;
    const std::string t = dir.path();
};

TEST_P(LongBundleNames, AreWrittenAndTakenAwayAgain) {
    BundleRecipe recipe;
    recipe.files = files();
    const protocol::BundleClaim claim = write_bundle(build_bundle(recipe), store.join("b.zip"));
    const ApprovedPlan approved = plan(claim);
    RunResult applied = run_quiet(apply_words(t, approved, bundle_claim_words(claim)));
    ASSERT_EQ(text_member(answer_of(applied), "state"), "verified") << applied.out;
    const Tree after = snapshot_tree(t);
    EXPECT_EQ(after.at("skills/review/" + name_of(GetParam())), "file 0644 long\n");
    EXPECT_EQ(stages_in(after), std::vector<std::string>{});

    // The slot the install took lays the empty target back: no file is left, the long one
    // taken away.
    RunResult restored = run_quiet({"restore", "--backup", "slot-000000000001", "--target", t});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(user_visible_tree(t), (Tree{{"skills", "dir 0755"}, {"skills/review", "dir 0755"}}));
    EXPECT_EQ(stages_in(snapshot_tree(t)), std::vector<std::string>{});
}

// Killed with the long file staged and not yet in place: recovery takes the stage away and
// leaves the target as it was, and the next install goes through.
TEST_P(LongBundleNames, AnApplyKilledBeforeItsRenameIsRecovered) {
    BundleRecipe recipe;
    recipe.files = files();
    const protocol::BundleClaim claim = write_bundle(build_bundle(recipe), store.join("b.zip"));
    const ApprovedPlan approved = plan(claim);
    const std::vector<std::string> apply = apply_words(t, approved, bundle_claim_words(claim));

    TempDir probe;
    std::vector<std::string> calls;
    {
        TempDir scratch;
        // The same apply on a copy, to find the call that puts the long file in place.
        const std::vector<std::string> scratch_apply = apply_words(scratch.path(), approved, bundle_claim_words(claim));
        run_program_logging_calls(scratch_apply, calls);
    }
    const std::string long_name = name_of(GetParam());
    auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.starts_with("rename") && call.ends_with("/" + long_name);
    });
    ASSERT_NE(renamed, calls.end()) << "no rename onto the long name";
    RunResult killed = run_program_crashing_at(apply, static_cast<std::size_t>(renamed - calls.begin()) + 1);
    ASSERT_TRUE(crashed(killed)) << killed.out << killed.err;
    ASSERT_EQ(stages_in(snapshot_tree(t)).size(), 1u) << "the kill left the long file's stage";

    RunResult recovered = run_quiet(recover_words(t));
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    EXPECT_EQ(user_visible_tree(t), Tree{});
    EXPECT_EQ(stages_in(snapshot_tree(t)), std::vector<std::string>{});

    const ApprovedPlan again = plan(claim);
    RunResult applied = run_quiet(apply_words(t, again, bundle_claim_words(claim)));
    EXPECT_EQ(text_member(answer_of(applied), "state"), "verified") << applied.out;
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongBundleNames, ::testing::ValuesIn(LENGTHS),
                         [](const auto& length) { return "bytes" + std::to_string(length.param); });

// The user's own file of a long name, under a directory a setup owns: the install captures
// it into its slot, and once it is gone the restore lays it back, over the terminal and the
// protocol.
TEST(LongUserNames, AreCapturedAndLaidBack) {
    for (const std::size_t length : LENGTHS) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (json ? " json" : " terminal"));
            TempDir dir;
            const std::string target = dir.join("t");
            const std::string catalog = dir.join("catalog");
            write_file(catalog + "/base/setup.json", R"({"schema_version":1,"id":"base","description":"for tests"})");
            write_file(catalog + "/base/home/skills/x/SKILL.md", "x");
            const std::string mine = "skills/x/" + name_of(length);
            write_file(target + "/" + mine, "mine\n");
            RunOptions options;
            options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = catalog;

            RunResult installed = run_program({"install", "base", "--target", target}, options);
            ASSERT_EQ(installed.status, 0) << installed.err;
            ASSERT_EQ(::unlink((target + "/" + mine).c_str()), 0);

            if (json) {
                TempDir plans;
                const ApprovedPlan plan =
                    plan_to_file(plan_words(target, "restore", {"--backup-ref", "slot-000000000001"}),
                                 plans.join("restore.json"));
                RunResult restored = run_quiet(apply_words(target, plan));
                EXPECT_EQ(text_member(answer_of(restored), "state"), "verified") << restored.out;
            } else {
                RunResult restored = run_program({"restore", "--target", target}, options);
                EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
            }
            const Tree after = snapshot_tree(target);
            EXPECT_EQ(after.count(mine) ? after.at(mine) : "absent", "file 0644 mine\n");
            EXPECT_EQ(stages_in(after), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace vss::testing::long_names_test
