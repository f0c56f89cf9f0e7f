// A file of the user's where a setup needs a directory: the apply refuses before it
// captures or publishes anything, so nothing is owed to recovery; and a target an apply
// left "prepared" because such a file appeared while it ran is put back by recovery.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/bundle_builder.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::directory_in_the_way_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string NOT_PLAIN = " exists but is not a plain directory";

class Target {
public:
    Target() : path(root.join("target")) {
        make_dirs(path);
        write_file(path + "/notes.md", "mine\n");
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
    }

    RunResult run(const std::vector<std::string>& words) const { return run_program(words, options); }

    // Plans `operation` on the target as it stands and writes the plan beside it.
    ApprovedPlan plan(const std::string& operation, const std::vector<std::string>& extra = {}) {
        const std::string file = root.join(operation + std::to_string(++plans) + ".json");
        return plan_to_file(plan_words(path, operation, extra), file);
    }

    void applied(const std::vector<std::string>& words) const {
        RunResult r = run(words);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(r.out.find("\"refused\""), std::string::npos) << r.out;
    }

    // The target resolved, as the program names its paths.
    std::string canonical() const { return std::filesystem::canonical(path).string(); }

    // The whole target, the state directory included; of the lock file only that it is
    // there, since every apply that takes it writes its operation id into it.
    Tree everything() const {
        Tree tree = snapshot_tree(path);
        if (auto lock = tree.find(STATE_DIR + "/target.lock"); lock != tree.end()) lock->second = "the lock file";
        return tree;
    }

    TempDir root;
    std::string path;
    RunOptions options;
    int plans = 0;
};

std::vector<std::string> bundle_flags(const protocol::BundleClaim& claim) {
    return {"--bundle",        claim.bundle,        "--bundle-format",   claim.bundle_format,
            "--bundle-digest", claim.bundle_digest, "--artifact-digest", claim.artifact_digest,
            "--bundle-size",   std::to_string(claim.bundle_size)};
}

// A bundle writing at every depth the catalog setup quarn-builder writes at.
protocol::BundleClaim deep_bundle(const Target& t) {
    BundleRecipe recipe;
    recipe.files = {{"agents/reviewer.md", "review\n", "agent.reviewer", "agent"},
                    {"skills/review/SKILL.md", "---\nname: review\n---\nReview the change.\n", "skill.review", "skill"},
                    {"skills/review/references/checklist.md", "check\n", "skill.review", "skill"}};
    return write_bundle(build_bundle(recipe), t.root.join("deep.zip"));
}

// How a change reaches the target, and how it answers the refusal.
struct Road {
    std::string name;
    std::string skill;  // the skill directory it writes below skills/
    // Brings the target to where the change starts; the file in the way is put after it.
    std::function<void(Target&)> prepare;
    // The words of the change; planned, where it needs a plan, with the file in place.
    std::function<std::vector<std::string>(Target&)> change;
    bool protocol;  // answers on standard output rather than standard error
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

const std::vector<Road> ROADS = {
    {"install", "quarn-builder",
     [](Target& t) { t.applied(apply_words(t.path, t.plan("backup"))); },
     [](Target& t) { return std::vector<std::string>{"install", "quarn-builder", "--target", t.path}; }, false},
    {"select", "quarn-builder", [](Target& t) { t.applied({"install", "minimal", "--target", t.path}); },
     [](Target& t) { return std::vector<std::string>{"select", "quarn-builder", "--target", t.path}; }, false},
    {"bundle_install", "review",
     [](Target& t) { t.applied(apply_words(t.path, t.plan("backup"))); },
     [](Target& t) {
         const protocol::BundleClaim claim = deep_bundle(t);
         return apply_words(t.path, t.plan("install", bundle_flags(claim)), bundle_flags(claim));
     },
     true},
};

// Where the file stands, below the target; "{}" is the road's skill.
const std::vector<std::string> DEPTHS = {"agents", "skills", "skills/{}", "skills/{}/references"};

std::string at_depth(const std::string& depth, const std::string& skill) {
    std::string path = depth;
    if (auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, skill);
    return path;
}

// A path as a part of a test's name.
std::string name_of(std::string path) {
    for (char& c : path) {
        if (c == '/' || c == '-') c = '_';
    }
    return path;
}

class FileWhereADirectoryIsNeeded : public ::testing::TestWithParam<std::tuple<Road, std::string>> {};

TEST_P(FileWhereADirectoryIsNeeded, IsRefusedBeforeAnythingIsCaptured) {
    const auto& [road, depth] = GetParam();
    Target t;
    road.prepare(t);
    if (HasFatalFailure()) return;
    const std::string in_the_way = at_depth(depth, road.skill);
    write_file(t.path + "/" + in_the_way, "my own notes\n");
    const std::vector<std::string> change = road.change(t);
    const Tree before = t.everything();

    RunResult r = t.run(change);
    const std::string detail = t.canonical() + "/" + in_the_way + NOT_PLAIN;
    if (road.protocol) {
        EXPECT_EQ(r.out, refusal_line("provider_unavailable", detail));
        EXPECT_EQ(r.status, 0);
    } else {
        EXPECT_EQ(r.err, "vesk-setup-system: provider_unavailable: " + detail + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    // No slot, no journal, not a byte of the user's changed.
    EXPECT_EQ(t.everything(), before);
}

INSTANTIATE_TEST_SUITE_P(Roads, FileWhereADirectoryIsNeeded,
                         ::testing::Combine(::testing::ValuesIn(ROADS), ::testing::ValuesIn(DEPTHS)),
                         [](const auto& case_info) {
                             const Road& road = std::get<0>(case_info.param);
                             return road.name + "_" + name_of(at_depth(std::get<1>(case_info.param), "name"));
                         });

// A file made where the install is about to make a directory, after the apply looked and
// before it acts, leaves the install "prepared"; recovery then puts back exactly the
// target the slot captured, and the target takes the install again.
class FileMadeWhileTheApplyRuns : public ::testing::TestWithParam<std::string> {};

TEST_P(FileMadeWhileTheApplyRuns, LeavesATargetRecoveryPutsBack) {
    const std::string& in_the_way = GetParam();
    Target t;
    write_file(t.path + "/skills/mine/SKILL.md", "my own skill\n", 0600);
    t.applied(apply_words(t.path, t.plan("backup")));
    if (HasFatalFailure()) return;
    const std::vector<std::string> change{"install", "quarn-builder", "--target", t.path};
    const Tree before = target_files(t.path);
    const std::string state_before = read_file(t.path + "/" + STATE_FILE);

    // The point where the install makes the directory, found in a run put back after it.
    const std::string made_at = t.canonical() + "/" + in_the_way;
    const std::string made = "mkdirat " + made_at;
    std::size_t point = 0;
    {
        const std::string saved = t.root.join("saved");
        copy_tree(t.path, saved);
        std::vector<std::string> calls;
        RunResult logged = run_program_logging_calls(change, calls, t.options);
        ASSERT_EQ(logged.status, 0) << logged.err;
        for (std::size_t i = 0; i < calls.size() && point == 0; ++i) {
            if (calls[i] == made) point = i + 1;
        }
        ASSERT_NE(point, 0u) << "the install makes no directory " << in_the_way;
        remove_tree(t.path);
        copy_tree(saved, t.path);
    }

    RunResult failed;
    {
        PausedRun paused(change, point, t.options);
        ASSERT_TRUE(paused.paused());
        write_file(t.path + "/" + in_the_way, "my own notes\n");
        failed = paused.resume();
    }
    EXPECT_EQ(failed.err, "vesk-setup-system: provider_unavailable: cannot create " + made_at + "\n");
    ASSERT_TRUE(exists(t.path + "/" + STATE_DIR + "/journal.json"));

    RunResult recovered = t.run(recover_words(t.path));
    const core::json::Value answer = answer_of(recovered);
    EXPECT_EQ(text_member(answer, "state"), "verified") << recovered.out;
    EXPECT_EQ(text_member(answer, "phase"), "prepared") << recovered.out;
    EXPECT_EQ(target_files(t.path), before);
    EXPECT_EQ(read_file(t.path + "/" + STATE_FILE), state_before);
    EXPECT_FALSE(exists(t.path + "/" + STATE_DIR + "/journal.json"));

    RunResult again = t.run(change);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(target_files(t.path)[in_the_way], "dir 0755");
}

INSTANTIATE_TEST_SUITE_P(Depths, FileMadeWhileTheApplyRuns, ::testing::Values("agents", "skills/quarn-builder"),
                         [](const auto& case_info) { return name_of(case_info.param); });

}  // namespace
}  // namespace vss::testing::directory_in_the_way_test
