// A file of the user's where a setup needs a directory, or a directory where it writes a
// file: the apply refuses before it captures or publishes anything, so nothing is owed to
// recovery. And what the user makes while an apply runs, which leaves it "prepared", is
// kept by recovery, which takes away only what the apply made.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/fs/path.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/bundle_builder.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::directory_in_the_way_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string MOVE_IT_ASIDE = "; move it aside to apply this change; no effect was made";
const std::string NOT_PLAIN = " exists but is not a plain directory" + MOVE_IT_ASIDE;
const std::string NOT_A_FILE = " is a directory where a file is to be written" + MOVE_IT_ASIDE;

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

// Where the file stands, below the target; "{}" is the road's skill. A path ending in "/"
// is a directory of the user's (holding a file) where the change writes a file.
const std::vector<std::string> DEPTHS = {"agents", "skills", "skills/{}", "skills/{}/references", "skills/{}/SKILL.md/"};

std::string at_depth(const std::string& depth, const std::string& skill) {
    std::string path = depth;
    if (auto at = path.find("{}"); at != std::string::npos) path.replace(at, 2, skill);
    return path;
}

// A path as a part of a test's name.
std::string name_of(std::string path) {
    if (path.ends_with('/')) path = path.substr(0, path.size() - 1) + "_directory";
    for (char& c : path) {
        if (c == '/' || c == '-' || c == '.') c = '_';
    }
    return path;
}

class FileWhereADirectoryIsNeeded : public ::testing::TestWithParam<std::tuple<Road, std::string>> {};

TEST_P(FileWhereADirectoryIsNeeded, IsRefusedBeforeAnythingIsCaptured) {
    const auto& [road, depth] = GetParam();
    Target t;
    road.prepare(t);
    if (HasFatalFailure()) return;
    std::string in_the_way = at_depth(depth, road.skill);
    const bool directory = in_the_way.ends_with('/');
    if (directory) in_the_way.pop_back();
    write_file(t.path + "/" + in_the_way + (directory ? "/notes.md" : ""), "my own notes\n");
    const std::vector<std::string> change = road.change(t);
    const Tree before = t.everything();

    RunResult r = t.run(change);
    const std::string detail = t.canonical() + "/" + in_the_way + (directory ? NOT_A_FILE : NOT_PLAIN);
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

// What the user makes in the target while an install is held: at each path a file, a
// directory or a link to `LINKED` (a directory or a file of the user's outside the target).
enum class Kind { file, directory, directory_with_a_file, link };
struct Made {
    std::string path;
    Kind kind;
};

const std::string NOTES = "my own notes\n";
const std::string UNAVAILABLE = "provider_unavailable: ";
const std::string LINKS =
    "unsupported_native_surface: a backup captures content, and these owned paths are links rather than content: ";
const std::string LINKS_WAY_OUT =
    ". Nothing has been changed. Replace them with what they point at, or move them out of the namespaces this "
    "provider owns.";

void make(const std::string& target, const std::string& elsewhere, const Made& made) {
    const std::string path = target + "/" + made.path;
    switch (made.kind) {
        case Kind::file: write_file(path, NOTES); break;
        case Kind::directory: make_dirs(path); break;
        case Kind::directory_with_a_file: write_file(path + "/mine.md", NOTES); break;
        case Kind::link: make_symlink(elsewhere, path); break;
    }
}

// One case: the install is held just before the call `held_before` ("<function>
// <relative path>"), the user makes `made`, and the install fails with `fails_with`
// (after the target's path). A later install is refused with `later` (its code and text,
// after the target's path), or, when it is empty, succeeds.
struct MadeMeanwhile {
    std::string name;
    std::string held_before;
    std::vector<Made> made;
    bool links_to_a_file;  // the links point at a file rather than a directory
    std::string fails_with;
    std::string later;
};

void PrintTo(const MadeMeanwhile& c, std::ostream* out) { *out << c.name; }

const std::string EXISTS = ": File exists (os error 17)";
const std::string IS_A_DIRECTORY = ": Is a directory (os error 21)";

const std::vector<MadeMeanwhile> MADE_MEANWHILE = {
    {"file_where_a_directory_goes", "mkdirat agents", {{"agents", Kind::file}}, false,
     "cannot create {}/agents" + EXISTS, UNAVAILABLE + "{}/agents" + NOT_PLAIN},
    {"file_where_a_skill_directory_goes", "mkdirat skills/quarn-builder", {{"skills/quarn-builder", Kind::file}},
     false, "cannot create {}/skills/quarn-builder" + EXISTS, UNAVAILABLE + "{}/skills/quarn-builder" + NOT_PLAIN},
    {"directory_where_a_file_goes", "renameat agents/quarn-builder.md", {{"agents/quarn-builder.md", Kind::directory}},
     false, "cannot promote {}/agents/.quarn-builder.md.staging to {}/agents/quarn-builder.md" + IS_A_DIRECTORY,
     UNAVAILABLE + "{}/agents/quarn-builder.md" + NOT_A_FILE},
    {"link_where_a_directory_goes", "mkdirat agents", {{"agents", Kind::link}}, false,
     "cannot create {}/agents" + EXISTS, LINKS + "agents" + LINKS_WAY_OUT},
    {"link_where_a_file_goes", "renameat skills/quarn-builder/SKILL.md",
     {{"skills/quarn-builder/SKILL.md", Kind::directory}, {"skills/quarn-builder/references/lifecycle.md", Kind::link}},
     true,
     "cannot promote {}/skills/quarn-builder/.SKILL.md.staging to {}/skills/quarn-builder/SKILL.md" + IS_A_DIRECTORY,
     LINKS + "skills/quarn-builder/references/lifecycle.md" + LINKS_WAY_OUT},
    // The same kind as the install makes: putting the target back takes away only what is
    // empty, and the user's file in it stays, so the directory does.
    {"own_directory_where_a_directory_goes", "mkdirat agents", {{"agents", Kind::directory_with_a_file}}, false,
     "cannot create {}/agents" + EXISTS, ""},
};

std::string with_target(std::string text, const std::string& target) {
    for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + target.size())) {
        text.replace(at, 2, target);
    }
    return text;
}

// The target as the install found it, with what the user made while it ran and the
// directories on the way to it, which the install made and which are not empty.
Tree with_made(Tree tree, const std::string& elsewhere, const MadeMeanwhile& c) {
    for (const Made& made : c.made) {
        for (auto up = core::parent_path(made.path); up && !up->empty(); up = core::parent_path(*up)) {
            tree.emplace(*up, "dir 0755");
        }
        switch (made.kind) {
            case Kind::file: tree[made.path] = "file 0644 " + NOTES; break;
            case Kind::directory: tree[made.path] = "dir 0755"; break;
            case Kind::directory_with_a_file:
                tree[made.path] = "dir 0755";
                tree[made.path + "/mine.md"] = "file 0644 " + NOTES;
                break;
            case Kind::link: tree[made.path] = "link -> " + elsewhere; break;
        }
    }
    return tree;
}

// Something the user makes in the target while an install runs, after the apply looked
// and before it acts, stops the install, which puts the target back from its slot as
// recovery would: it takes away only what the install made, so the target the slot
// captured comes back with the user's entry as it was, nothing outside the target is
// reached through a link, and nothing is left for recovery. A later install then refuses
// that entry by name before it captures anything, and takes the target once it is gone.
class MadeWhileTheApplyRuns : public ::testing::TestWithParam<MadeMeanwhile> {};

TEST_P(MadeWhileTheApplyRuns, IsKeptByRecovery) {
    const MadeMeanwhile& c = GetParam();
    Target t;
    write_file(t.path + "/skills/mine/SKILL.md", "my own skill\n", 0600);
    t.applied(apply_words(t.path, t.plan("backup")));
    if (HasFatalFailure()) return;
    const std::string elsewhere = t.root.join(c.links_to_a_file ? "elsewhere.md" : "elsewhere");
    if (c.links_to_a_file) {
        write_file(elsewhere, "outside\n");
    } else {
        write_file(elsewhere + "/outside.md", "outside\n");
    }
    // The user's entry outside the target, which no link in the target may lead to a change of.
    const auto outside_now = [&] {
        return c.links_to_a_file ? Tree{{"", read_file(elsewhere)}} : snapshot_tree(elsewhere);
    };
    const Tree outside = outside_now();
    const std::vector<std::string> change{"install", "quarn-builder", "--target", t.path};
    const Tree before = target_files(t.path);
    const std::string state_before = read_file(t.path + "/" + STATE_FILE);
    const std::string target = t.canonical();

    // The call the install is held before, found in a run put back after it.
    const std::string held = c.held_before.substr(0, c.held_before.find(' ')) + " " + target + "/" +
                             c.held_before.substr(c.held_before.find(' ') + 1);
    std::size_t point = 0;
    {
        const std::string saved = t.root.join("saved");
        copy_tree(t.path, saved);
        std::vector<std::string> calls;
        RunResult logged = run_program_logging_calls(change, calls, t.options);
        ASSERT_EQ(logged.status, 0) << logged.err;
        for (std::size_t i = 0; i < calls.size() && point == 0; ++i) {
            if (calls[i] == held) point = i + 1;
        }
        ASSERT_NE(point, 0u) << "the install makes no call " << held;
        remove_tree(t.path);
        copy_tree(saved, t.path);
        remove_tree(saved);
    }

    RunResult failed;
    {
        PausedRun paused(change, point, t.options);
        ASSERT_TRUE(paused.paused());
        for (const Made& made : c.made) make(t.path, elsewhere, made);
        failed = paused.resume();
    }
    EXPECT_EQ(failed.err, "vesk-setup-system: provider_unavailable: " + with_target(c.fails_with, target) + "\n");
    EXPECT_FALSE(exists(t.path + "/" + STATE_DIR + "/journal.json")) << "the install was not put back";

    RunResult recovered = t.run(recover_words(t.path));
    EXPECT_EQ(recovered.out,
              R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})"
              "\n");
    EXPECT_EQ(recovered.status, 0);
    const Tree kept = with_made(before, elsewhere, c);
    EXPECT_EQ(target_files(t.path), kept);
    EXPECT_EQ(read_file(t.path + "/" + STATE_FILE), state_before);
    EXPECT_FALSE(exists(t.path + "/" + STATE_DIR + "/journal.json"));
    EXPECT_EQ(outside_now(), outside);

    const Tree recovered_target = t.everything();
    RunResult later = t.run(change);
    if (c.later.empty()) {
        EXPECT_EQ(later.status, 0) << later.err;
        EXPECT_EQ(target_files(t.path)["agents/mine.md"], "file 0644 " + NOTES);
        return;
    }
    EXPECT_EQ(later.err, "vesk-setup-system: " + with_target(c.later, target) + "\n");
    EXPECT_EQ(later.status, 1);
    EXPECT_TRUE(t.everything() == recovered_target) << "the refused install changed the target";

    // The way out the refusal names: with the entry gone, the install takes the target.
    for (const Made& made : c.made) {
        std::error_code ignored;
        std::filesystem::remove_all(t.path + "/" + made.path, ignored);
    }
    RunResult again = t.run(change);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(target_files(t.path)["agents"], "dir 0755");
}

INSTANTIATE_TEST_SUITE_P(Entries, MadeWhileTheApplyRuns, ::testing::ValuesIn(MADE_MEANWHILE),
                         [](const auto& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace vss::testing::directory_in_the_way_test
