// A forward configuration killed at any point is finished by the same request: each
// forward change is run with the program ended abruptly (SIGKILL) at its first, second,
// ... file-changing system call until a run finishes, and after every kill the same
// apply-operation again must complete with the answer of an uninterrupted run, leave the
// target byte for byte as that run leaves it (the user's own bytes in the shared files
// included), and leave no transaction or staging file behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/forward_fixture.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::forward_crash_test {
namespace {

using Tree = std::map<std::string, std::string>;

::testing::AssertionResult no_leftovers(const std::string& target) {
    for (const std::string name : {"transaction", "journal.json"}) {
        if (exists(target + "/" + STATE_DIR + "/" + name)) return ::testing::AssertionFailure() << name << " is left";
    }
    for (const auto& [path, entry] : snapshot_tree(target)) {
        if (path.find("staging") != std::string::npos) return ::testing::AssertionFailure() << path << " is left";
    }
    return ::testing::AssertionSuccess();
}

class ForwardCrash : public ForwardTarget {
public:
    void save_template() const { saved.save(t); }
    void reset_from_template() const { saved.put_back(t); }

    void installed() {
        write_user_files();
        RunResult r = apply(plan_forward("install", install_recipe()));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // A forward install that each run finds prepared (prepare() before it): the words of
    // its request, with `flag` when given.
    std::vector<std::string> install_to_prepare(const std::string& flag = "") {
        write_user_files();
        const ApprovedPlan plan = plan_forward("install", install_recipe());
        prepare_words = apply_words(t, plan, bundle_flags());
        prepare_words.push_back("--prepare");
        std::vector<std::string> words = apply_words(t, plan, bundle_flags());
        if (!flag.empty()) words.push_back(flag);
        return words;
    }
    void prepare() const {
        RunResult prepared = run_quiet(prepare_words);
        ASSERT_EQ(text_member(answer_of(prepared), "state"), "prepared") << prepared.out;
    }

    // An install killed just after its first change of the target, then the user's edit of
    // a file it had not written yet: the run to kill, and where.
    void interrupt_then_edit() const {
        ASSERT_TRUE(crashed(run_program_crashing_at(interrupted, interrupt_at)));
        std::string hooks = read_file(t + "/hooks/hooks.json");
        hooks.replace(hooks.find("[1, 2]"), 6, "[1, 2, 3]");
        write_file(t + "/hooks/hooks.json", hooks);
    }
    std::vector<std::string> interrupted;
    std::size_t interrupt_at = 0;

    TargetTemplate saved;
    std::vector<std::string> prepare_words;
    // Where the transaction directories the user removed are kept, still linked.
    TempDir away;
    int taken = 0;
};

struct Scenario {
    std::string name;
    // Brings the target to where the change starts and returns the change's words; what
    // it leaves is saved and put back before each run.
    std::function<std::vector<std::string>(ForwardCrash&)> arrange;
    // Run after each reset, before the change (none: nothing).
    std::function<void(ForwardCrash&)> before_each;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Each sweep is shared out over this many tests, the k-th kill point to shard k mod SHARDS,
// so that no single test runs for minutes on a loaded machine.
constexpr int SHARDS = 4;

class ForwardCrashRecovery : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(ForwardCrashRecovery, TheSameRequestFinishesAfterEveryKillPoint) {
    const Scenario& scenario = std::get<0>(GetParam());
    const std::size_t shard = static_cast<std::size_t>(std::get<1>(GetParam()));
    ForwardCrash f;
    const std::vector<std::string> change = scenario.arrange(f);
    if (::testing::Test::HasFatalFailure()) return;
    f.save_template();

    if (scenario.before_each) scenario.before_each(f);
    RunResult uninterrupted = run_quiet(change);
    ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.out << uninterrupted.err;
    ASSERT_EQ(uninterrupted.out.find("\"refused\""), std::string::npos) << uninterrupted.out;
    const Tree after = forward_tree(f.t);
    ASSERT_TRUE(no_leftovers(f.t));

    // The change's calls, for the sample a sanitizer build checks.
    std::vector<std::string> log;
    f.reset_from_template();
    if (scenario.before_each) scenario.before_each(f);
    RunResult logged = run_program_logging_calls(change, log);
    ASSERT_EQ(logged.status, 0) << logged.out << logged.err;
    const int checked = run_kill_sweep({.calls = log,
                                        .offset = sweep_offset(scenario.name),
                                        .share = shard,
                                        .shares = SHARDS,
                                        .run_at =
                                                [&](std::size_t k) {
                                                    f.reset_from_template();
                                                    if (scenario.before_each) scenario.before_each(f);
                                                    return run_program_crashing_at(change, k);
                                                },
                                        .finished =
                                                [&](const RunResult& run) {
                                                    ASSERT_EQ(run.status, 0) << run.out << run.err;
                                                    EXPECT_EQ(run.out, uninterrupted.out);
                                                }},
                                       [&](std::size_t, const RunResult&) {
                                           RunResult again = run_quiet(change);
                                           EXPECT_EQ(again.out, uninterrupted.out) << again.err;
                                           EXPECT_EQ(forward_tree(f.t), after);
                                           EXPECT_TRUE(no_leftovers(f.t));
                                       });
    RecordProperty("kill_points_checked", checked);
    EXPECT_GT(checked, 0);
}

const Scenario SCENARIOS[] = {
        Scenario{"install",
                 [](ForwardCrash& f) {
                     f.write_user_files();
                     const ApprovedPlan plan = f.plan_forward("install", f.install_recipe());
                     return apply_words(f.t, plan, f.bundle_flags());
                 },
                 nullptr},
        Scenario{"replace",
                 [](ForwardCrash& f) {
                     f.installed();
                     const ApprovedPlan plan = f.plan_forward("replace", f.install_recipe("next"));
                     return apply_words(f.t, plan, f.bundle_flags());
                 },
                 nullptr},
        Scenario{"remove",
                 [](ForwardCrash& f) {
                     f.installed();
                     return apply_words(f.t, f.plan_forward("remove"));
                 },
                 nullptr},
        // The operation is prepared afresh on every reset target before its cancellation
        // is killed.
        Scenario{"cancel", [](ForwardCrash& f) { return f.install_to_prepare("--cancel"); },
                 [](ForwardCrash& f) { f.prepare(); }},
        // The user removed the transaction directory of a prepared operation: the apply
        // makes it again and records it as the stage before anything goes through it. (It
        // is kept linked outside the target, so that the one made again has a new inode.)
        Scenario{"transaction_made_again", [](ForwardCrash& f) { return f.install_to_prepare(); },
                 [](ForwardCrash& f) {
                     f.prepare();
                     const std::string away = f.away.join("stage-" + std::to_string(++f.taken));
                     ASSERT_EQ(std::rename((f.t + "/" + STATE_DIR + "/transaction").c_str(), away.c_str()), 0);
                 }}};

// An install interrupted after `function` on `relative`, then hooks/hooks.json edited before the install
// wrote it: the change made again over the edit is recorded and carried in like any other,
// whatever the point its run is killed at. (The interrupted state is made afresh before each
// run: a copy would give the stage and its staging files new identities.)
Scenario remade_over_an_edit(const std::string& name, const std::string& function, const std::string& relative) {
    return Scenario{name,
                    [function, relative](ForwardCrash& f) {
                        f.write_user_files();
                        const ApprovedPlan plan = f.plan_forward("install", f.install_recipe());
                        f.interrupted = apply_words(f.t, plan, f.bundle_flags());
                        f.interrupt_at = install_kill_point_after(function, relative);
                        return f.interrupted;
                    },
                    [](ForwardCrash& f) { f.interrupt_then_edit(); }};
}

// Killed after its first change landed (every landing recorded), or while it staged, before
// any landing was recorded.
const Scenario REMADE[] = {
    remade_over_an_edit("remade_over_an_edit", "renameat", "config.toml"),
    remade_over_an_edit("remade_over_an_edit_before_any_landing", "openat", STATE_DIR + "/transaction/2")};

INSTANTIATE_TEST_SUITE_P(Remade, ForwardCrashRecovery,
                         ::testing::Combine(::testing::ValuesIn(REMADE), ::testing::Range(0, SHARDS)),
                         SweepShardName());

INSTANTIATE_TEST_SUITE_P(Forward, ForwardCrashRecovery,
                         ::testing::Combine(::testing::ValuesIn(SCENARIOS), ::testing::Range(0, SHARDS)),
                         SweepShardName());

}  // namespace
}  // namespace vss::testing::forward_crash_test
