// A software operation killed at any point is finished by the same request: each operation
// (an install into a new prefix, an install into an existing one, an update in place, a
// removal, the install that puts a damaged version right) is run with the program ended
// abruptly (SIGKILL) at its first, second, ... file-changing system call until a run
// finishes. Right after every kill each version the operation does not touch is still
// there byte for byte; the same apply-operation again must then answer as an uninterrupted
// run did and leave the prefix as that run left it (its own mode, version trees, bin and
// its names, byte for byte), with no stage, quarantine or temporary name beside or below
// it, a records store that is intact and records no work in progress, launch starting the
// same version, and what a repair keeps kept whole. A repair killed after it kept a path is
// also killed once more and tidied up by the user before it is applied again: what the user
// deleted stays deleted, and what the user copied back is kept again.
//
// The prefix is laid out afresh before every run, as completed installs leave it: the
// store records the identities of the directories, so a copied prefix would not be the
// same prefix.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/kill_sweep.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::software_crash_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string OLD = "1.0.49";
const std::string NEW = "1.0.52";

// One software operation as a caller plans and applies it.
struct Step {
    std::string operation;  // "software_install", "software_update" or "software_remove"
    std::string version;
};

// The directory holding the prefix, of which the prefix is the only entry, so that a stage
// left beside it shows.
std::string parent_of(const SoftwareWorld& w) { return w.dir.join("opt"); }

// Plans `step` against the prefix as it is now and answers the words that apply it.
std::vector<std::string> plan_step(SoftwareWorld& w, const Step& step) {
    const core::json::Value plan =
        w.plan(step.operation, {"--software-version", step.version, "--operation-id", "crash_sweep"});
    std::vector<std::string> extra;
    if (step.operation != "software_remove") extra = {"--software-artifact", w.artifact_of(step.version)};
    return w.apply_words_of(plan, extra);
}

// Everything beside the prefix goes, and the prefix itself.
void reset(const SoftwareWorld& w) {
    for (const std::string& name : names_below(parent_of(w))) remove_tree(parent_of(w) + "/" + name);
}

// What an apply answered when it was not carried out because this build lacks a service
// the road needs (the refusal names it); none when it was carried out, or refused otherwise.
std::optional<std::string> missing_service(const RunResult& run) {
    auto answer = core::json::parse(run.out);
    if (!answer || text_member(*answer, "state") != "refused") return std::nullopt;
    const std::string detail = text_member(*answer, "detail");
    if (detail.find("which this build does not have yet") == std::string::npos) return std::nullopt;
    return detail;
}

struct Scenario {
    std::string name;
    // Lays out the prefix where the operation starts (none: the prefix does not exist).
    std::function<void(const std::string& prefix)> arrange;
    Step operation;
    // The versions the operation leaves alone: their trees must survive every kill whole.
    std::vector<std::string> untouched;
    // The version launch starts once the operation is done; empty: launch is refused.
    std::string launched;
    // The paths (below the prefix) whose state at the start the operation keeps whole.
    std::vector<std::string> kept = {};
    // Whether each kill after the first kept path is also followed by the user's tidying
    // up (tidy_up) before the same request is applied again.
    bool tidied = false;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// What the uninterrupted operation left, for the runs after a kill to match.
struct Finished {
    RunResult answer;
    std::optional<mode_t> prefix_mode;  // the prefix's own, when it is there
    Tree files;
    std::vector<std::string> parent_names;
    std::vector<std::string> metadata_names;
    RunResult launch;
};

// Kept names carry a token of their run: they are compared without it.
Finished finished_state(const SoftwareWorld& w, const RunResult& answer) {
    const std::optional<mode_t> mode = exists(w.prefix) ? std::optional<mode_t>(mode_of(w.prefix)) : std::nullopt;
    return Finished{answer, mode, without_kept_tokens(prefix_files(w.prefix)), names_below(parent_of(w)),
                    names_below(w.prefix + "/" + PREFIX_METADATA_DIR), launch_prefix(w.prefix, fixture_options())};
}

void expect_same_finish(const Finished& expected, const Finished& got) {
    EXPECT_EQ(got.answer.out, expected.answer.out) << got.answer.err;
    EXPECT_EQ(got.answer.status, 0);
    EXPECT_EQ(got.prefix_mode, expected.prefix_mode);
    EXPECT_EQ(got.files, expected.files);
    EXPECT_EQ(got.parent_names, expected.parent_names) << "a stage or another name was left beside the prefix";
    EXPECT_EQ(got.metadata_names, expected.metadata_names);
    EXPECT_EQ(got.launch.out, expected.launch.out) << got.launch.err;
    EXPECT_EQ(got.launch.err, expected.launch.err);
    EXPECT_EQ(got.launch.status, expected.launch.status);
}

// The entries of one version's tree.
Tree version_tree(const Tree& files, const std::string& version) {
    Tree tree;
    for (const auto& [path, entry] : files) {
        if (path == version || path.starts_with(version + "/")) tree.emplace(path, entry);
    }
    return tree;
}

// What a kept name becomes when the user tidies up (tidy_up): deleted, or copied back.
struct Tidied {
    std::multiset<std::string> deleted;  // kept names without their tokens
    std::multiset<std::string> copied;
};

// The user's tidying up after an interrupted repair, as the README allows: every kept path
// is deleted, but a kept entry of bin that `copy_back` chooses is copied back to its name
// in bin (which must be free: else it is deleted like the rest).
Tidied tidy_up(const std::string& prefix, const std::function<bool(const std::string& name)>& copy_back) {
    const std::string bin_start = ".kept-vesk-*-bin-";
    Tidied tidied;
    for (const std::string& name : names_below(prefix)) {
        const std::string tokenless = without_kept_token(name);
        if (!tokenless.starts_with(".kept-")) continue;
        const std::string path = prefix + "/" + name;
        if (tokenless.starts_with(bin_start)) {
            const std::string back = prefix + "/bin/" + tokenless.substr(bin_start.size());
            if (copy_back(tokenless.substr(bin_start.size())) && !exists(back)) {
                copy_tree(path, back);
                tidied.copied.insert(tokenless);
                continue;
            }
        }
        remove_tree(path);
        tidied.deleted.insert(tokenless);
    }
    return tidied;
}

// The kept paths of a prefix's entries, by kept name without its token: the entries below
// each kept name (its own as ""), one tree per kept name.
std::map<std::string, std::vector<Tree>> kept_by_name(const Tree& files) {
    std::map<std::string, std::map<std::string, Tree>> found;
    for (const auto& [path, entry] : files) {
        const std::size_t slash = path.find('/');
        const std::string top = path.substr(0, slash);
        if (!top.starts_with(".kept-")) continue;
        found[without_kept_token(top)][top].emplace(slash == std::string::npos ? "" : path.substr(slash), entry);
    }
    std::map<std::string, std::vector<Tree>> out;
    for (auto& [name, trees] : found) {
        for (auto& [real, tree] : trees) out[name].push_back(std::move(tree));
    }
    return out;
}

Tree without_kept(Tree files) {
    std::erase_if(files, [](const auto& e) { return e.first.starts_with(".kept-"); });
    return files;
}

// After a tidied-up kill the request ends as the uninterrupted one did, but for what was
// kept: each kept path the user deleted is gone, and each copied back is kept once more,
// whole, beside its first kept copy. `files`: the prefix's entries, kept names with their
// tokens.
void expect_tidied_finish(const Finished& expected, const Finished& got, const Tree& files, const Tree& kept,
                          const Tidied& tidied) {
    Finished expected_rest = expected;
    Finished got_rest = got;
    expected_rest.files = without_kept(expected.files);
    got_rest.files = without_kept(got.files);
    expect_same_finish(expected_rest, got_rest);
    const std::map<std::string, std::vector<Tree>> wanted = kept_by_name(kept);
    std::map<std::string, std::vector<Tree>> left = kept_by_name(files);
    for (const auto& [name, trees] : wanted) {
        const std::size_t count = 1 - tidied.deleted.count(name) + tidied.copied.count(name);
        const std::vector<Tree> found = left[name];
        EXPECT_EQ(found.size(), count) << name;
        for (const Tree& tree : found) EXPECT_EQ(tree, trees.front()) << name << " was not kept whole";
        left.erase(name);
    }
    for (const auto& [name, trees] : left) ADD_FAILURE() << "also kept: " << name;
}

// Each sweep is shared out over this many tests, the k-th kill point to shard k mod SHARDS,
// so that ctest runs them side by side and none runs for minutes on a loaded machine.
constexpr int SHARDS = 8;

class SoftwareCrashRecovery : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(SoftwareCrashRecovery, TheSameRequestFinishesAfterEveryKillPoint) {
    const Scenario& scenario = std::get<0>(GetParam());
    const std::size_t shard = static_cast<std::size_t>(std::get<1>(GetParam()));
    SoftwareWorld w;

    auto arrange = [&] {
        reset(w);
        if (scenario.arrange) scenario.arrange(w.prefix);
    };
    arrange();
    if (::testing::Test::HasFatalFailure()) return;
    const Tree start = prefix_files(w.prefix);
    const std::vector<std::string> change = plan_step(w, scenario.operation);
    if (::testing::Test::HasFatalFailure()) return;

    std::vector<std::string> log;
    RunResult uninterrupted = run_program_logging_calls(change, log, fixture_options());
    RecordProperty("file_changing_calls", static_cast<int>(log.size()));
    if (auto missing = missing_service(uninterrupted)) GTEST_SKIP() << "apply-operation of software plans: " << *missing;
    ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
    ASSERT_EQ(text_member(answer_of(uninterrupted), "state"), "verified") << uninterrupted.out;
    const Finished finished = finished_state(w, uninterrupted);
    ASSERT_TRUE(store_settled(w.prefix));
    const Tree kept = kept_entries(start, scenario.kept);
    ASSERT_TRUE(holds_entries(finished.files, kept));
    for (const std::string& version : scenario.untouched) {
        ASSERT_FALSE(version_tree(start, version).empty()) << version;
        ASSERT_EQ(version_tree(finished.files, version), version_tree(start, version)) << version;
    }
    if (scenario.launched.empty()) {
        ASSERT_EQ(text_member(answer_of(finished.launch), "state"), "refused") << finished.launch.out;
    } else {
        ASSERT_EQ(first_line(finished.launch), "vesk " + scenario.launched) << finished.launch.err;
        ASSERT_EQ(finished.launch.status, 0);
    }

    // The first call that makes a kept path: only a kill after it leaves one to tidy up.
    const auto first_kept = std::find_if(log.begin(), log.end(),
                                         [&](const std::string& call) { return call.contains("/.kept-vesk-"); });
    const std::size_t tidy_from = scenario.tidied && first_kept != log.end()
                                      ? static_cast<std::size_t>(first_kept - log.begin()) + 1
                                      : std::numeric_limits<std::size_t>::max();
    int tidied_checked = 0;
    const int checked = run_kill_sweep(
            {.calls = log,
             .offset = sweep_offset(scenario.name),
             .share = shard,
             .shares = SHARDS,
             .run_at =
                     [&](std::size_t k) {
                         arrange();
                         if (::testing::Test::HasFatalFailure()) return RunResult{};
                         return run_program_crashing_at(change, k, sparing_flushes(fixture_options()));
                     },
             .finished =
                     [&](const RunResult& run) {
                         ASSERT_EQ(run.status, 0) << run.out << run.err;
                         EXPECT_EQ(run.out, uninterrupted.out);
                     }},
            [&](std::size_t k, const RunResult&) {
                const Tree left = prefix_files(w.prefix);
                for (const std::string& version : scenario.untouched) {
                    EXPECT_EQ(version_tree(left, version), version_tree(start, version)) << version << " did not survive";
                }
                RunResult again = run_program_preloaded(change, sparing_flushes(fixture_options()));
                const Finished after = finished_state(w, again);
                expect_same_finish(finished, after);
                EXPECT_TRUE(holds_entries(after.files, kept)) << "what the repair keeps was not kept whole";
                EXPECT_TRUE(store_settled(w.prefix));
                if (::testing::Test::HasFailure()) return;

                // Once more, and the user tidies up before applying it again: every kept path
                // deleted, but for a kept entry of bin copied back (bin/vesk at odd points, the
                // other names at even ones).
                if (k < tidy_from) return;
                arrange();
                if (!crashed(run_program_crashing_at(change, k, sparing_flushes(fixture_options())))) return;
                const Tidied tidied = tidy_up(w.prefix, [&](const std::string& name) { return (name == "vesk") == (k % 2 == 1); });
                if (tidied.deleted.empty() && tidied.copied.empty()) return;
                SCOPED_TRACE("then tidied up");
                ++tidied_checked;
                RunResult tidied_again = run_program_preloaded(change, sparing_flushes(fixture_options()));
                expect_tidied_finish(finished, finished_state(w, tidied_again), prefix_files(w.prefix), kept, tidied);
                EXPECT_TRUE(store_settled(w.prefix));
            });
    RecordProperty("kill_points_checked", checked);
    RecordProperty("tidied_kill_points_checked", tidied_checked);
    EXPECT_GT(checked, 0);
    if (scenario.tidied) {
        EXPECT_GT(tidied_checked, 0);
    }
}

const Scenario SCENARIOS[] = {
    {"install_new_prefix", nullptr, {"software_install", NEW}, {}, NEW},
    {"install_existing_prefix", one_version_exposed, {"software_install", NEW}, {OLD}, NEW},
    // The tree being updated is moved aside while its successor is promoted, and removed
    // only once the new tree is in place.
    {"update", both_versions_newer_exposed, {"software_update", NEW}, {OLD}, NEW},
    {"remove", both_versions_newer_exposed, {"software_remove", NEW}, {OLD}, ""},
    // A version changed by hand, its program and its exposed command, is made anew and
    // exposed again; what differed is kept whole.
    {"repair", both_versions_newer_damaged, {"software_install", NEW}, {OLD}, NEW, REPAIR_KEPT, true},
};

INSTANTIATE_TEST_SUITE_P(Software, SoftwareCrashRecovery,
                         ::testing::Combine(::testing::ValuesIn(SCENARIOS), ::testing::Range(0, SHARDS)),
                         SweepShardName());

}  // namespace
}  // namespace vss::testing::software_crash_test
