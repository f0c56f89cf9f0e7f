// The software operations carried out through the protocol as a consumer program drives
// them, with the program that pins the stand-in harness: plan-operation, apply-operation
// with the downloaded artifact, then launch of what was installed; every repeated request
// answered from its record, and an apply killed part-way finished by applying it again.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::software_apply_test {
namespace {

using core::json::Value;

std::string plan_digest_of(const Value& plan) {
    auto digest = core::tagged_canonical_digest("olvo:provider-plan:v3", plan);
    return digest ? *digest : std::string();
}

std::string installed_answer(const SoftwareWorld& w, const std::string& operation, const std::string& version,
                             const Value& plan) {
    return R"({"state":"verified","recovered":[],"operation":")" + operation +
           R"(","command":"vesk","version":")" + version + R"(","entry_point":"bin/vesk","executable":")" + w.prefix +
           R"(/bin/vesk","files":1,"plan_digest":")" + plan_digest_of(plan) + "\"}\n";
}

std::string removed_answer(const std::string& version, bool removed, const Value& plan) {
    return R"({"state":"verified","recovered":[],"operation":"software_remove","command":"vesk","version":")" +
           version + R"(","removed":)" + (removed ? "true" : "false") + R"(,"plan_digest":")" + plan_digest_of(plan) +
           "\"}\n";
}

// The first line the launched stand-in prints: its version.
std::string launched(const SoftwareWorld& w) {
    RunResult r = run_fixture({"launch", "--target", w.target, "--prefix", w.prefix, "--json", "--"});
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "refused: " + r.out;
}

// An expiry `seconds` from now, in the plan's exact shape.
std::string expiry_in(int seconds) {
    const time_t at = ::time(nullptr) + seconds;
    struct tm parts{};
    ::gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return text;
}

TEST(SoftwareApply, InstallUpdateAndRemoveInAnExistingPrefix) {
    SoftwareWorld w;
    make_dirs(w.prefix);

    // The previous pinned version first, with a plan that expires soon: a machine too slow
    // to apply it in time (which changes nothing) is given a plan of twice the time.
    time_t expires = 0;
    Value older;
    std::vector<std::string> older_words;
    RunResult r;
    for (int seconds = 10;; seconds *= 2) {
        expires = ::time(nullptr) + seconds;
        older = w.fresh_plan("software_install", {"--software-version", "1.0.49", "--expires-at", expiry_in(seconds)});
        older_words = w.apply_words_of(older, {"--software-artifact", w.artifact_of("1.0.49")});
        r = run_fixture(older_words);
        if (r.out.find("this plan expired before it was applied") == std::string::npos) break;
    }
    EXPECT_EQ(r.out, installed_answer(w, "software_install", "1.0.49", older)) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(launched(w), "vesk 1.0.49");
    EXPECT_EQ(read_file(w.prefix + "/bin/.vesk.version"), "1.0.49");

    // Applied again once expired: answered from the record, nothing changed.
    while (::time(nullptr) <= expires + 1) ::sleep(1);
    const auto installed = snapshot_tree(w.prefix);
    r = run_fixture(older_words);
    EXPECT_EQ(r.out, installed_answer(w, "software_install", "1.0.49", older));
    EXPECT_EQ(snapshot_tree(w.prefix), installed);

    // Updated to the current version; the earlier tree stays.
    Value update = w.fresh_plan("software_update");
    const std::vector<std::string> update_words = w.apply_words_of(update, w.with_artifact());
    r = run_fixture(update_words);
    EXPECT_EQ(r.out, installed_answer(w, "software_update", "1.0.52", update)) << r.err;
    EXPECT_EQ(launched(w), "vesk 1.0.52");
    EXPECT_TRUE(exists(w.prefix + "/1.0.49/vesk"));
    const auto updated = snapshot_tree(w.prefix);
    // Applied again, even without the artifact: from the record.
    r = run_fixture(w.apply_words_of(update, {}));
    EXPECT_EQ(r.out, installed_answer(w, "software_update", "1.0.52", update));
    EXPECT_EQ(snapshot_tree(w.prefix), updated);

    // Removed; the exposure of the removed version goes with it.
    Value removal = w.fresh_plan("software_remove");
    const std::vector<std::string> removal_words = w.apply_words_of(removal, {});
    r = run_fixture(removal_words);
    EXPECT_EQ(r.out, removed_answer("1.0.52", true, removal)) << r.err;
    EXPECT_FALSE(exists(w.prefix + "/1.0.52"));
    EXPECT_FALSE(exists(w.prefix + "/bin/vesk"));
    EXPECT_TRUE(exists(w.prefix + "/1.0.49/vesk"));
    const auto removed = snapshot_tree(w.prefix);
    r = run_fixture(removal_words);
    EXPECT_EQ(r.out, removed_answer("1.0.52", true, removal));
    EXPECT_EQ(snapshot_tree(w.prefix), removed);

    // A removal of a version that is not there records (only in the store) that nothing
    // was removed.
    Value again = w.fresh_plan("software_remove");
    r = w.apply(again, {});
    EXPECT_EQ(r.out, removed_answer("1.0.52", false, again)) << r.err;
    auto without_store = [](std::map<std::string, std::string> tree) {
        std::erase_if(tree, [](const auto& e) { return e.first.starts_with(".quarn-software/records.sqlite3"); });
        return tree;
    };
    EXPECT_EQ(without_store(snapshot_tree(w.prefix)), without_store(removed));
}

// A removal's plan says what its apply does: with another version exposed, the command
// stays and runs it; a directory no record describes is refused, not taken off; a version
// not there is not removed.
TEST(SoftwareApply, ARemovalDoesWhatItsPlanSays) {
    SoftwareWorld w;
    w.install("1.0.49");
    w.install("1.0.52");
    ASSERT_EQ(run_fixture({"rollback", "--to", "1.0.49", "--prefix", w.prefix}).status, 0);
    const std::string p = w.prefix;
    const std::string command_stays = "leave " + p + "/bin/vesk in place: it runs 1.0.49";
    const std::string other_stays =
        "leave 1.0.49 in place: this removal is of 1.0.52 only";
    struct Step {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> effects;
        std::string answer;  // the start of the apply's answer
    };
    const Step steps[] = {
        {"1.0.52 installed", nullptr,
         {"remove " + p + "/1.0.52, the 1.0.52 tree this provider installed", command_stays, other_stays},
         R"({"state":"verified","recovered":[],"operation":"software_remove","command":"vesk","version":"1.0.52","removed":true,)"},
        {"a directory of the user's at 1.0.52", [&] { write_file(p + "/1.0.52/notes", "mine\n"); },
         {"refuse to take " + p +
              "/1.0.52 off: no record of the prefix describes it, and software_remove takes off only what this "
              "provider installed",
          command_stays, other_stays},
         R"({"state":"refused","rejected":true,"reason":"recovery_required","detail":")" + p +
             "/1.0.52 is not a version this provider installed"},
        {"nothing at 1.0.52", [&] { std::filesystem::remove_all(p + "/1.0.52"); },
         {"remove nothing: 1.0.52 is not installed under " + p, command_stays, other_stays},
         R"({"state":"verified","recovered":[],"operation":"software_remove","command":"vesk","version":"1.0.52","removed":false,)"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.arrange) step.arrange();
        const Value plan = w.fresh_plan("software_remove");
        std::vector<std::string> effects;
        for (const Value& line : *plan.find("effects")->as_array()) effects.push_back(*line.as_string());
        EXPECT_EQ(effects, step.effects);
        RunResult r = w.apply(plan, {});
        EXPECT_TRUE(r.out.starts_with(step.answer)) << r.out;
        EXPECT_EQ(launched(w), "vesk 1.0.49");
        EXPECT_EQ(exists(p + "/1.0.52"), std::string(step.name).starts_with("a directory"));
    }
}

TEST(SoftwareApply, AReinstallOfTheInstalledVersionReplacesItsTree) {
    SoftwareWorld w;
    make_dirs(w.prefix);
    Value first = w.fresh_plan();
    ASSERT_EQ(w.apply(first, w.with_artifact()).out, installed_answer(w, "software_install", "1.0.52", first));
    Value second = w.fresh_plan("software_install");
    RunResult r = w.apply(second, w.with_artifact());
    EXPECT_EQ(r.out, installed_answer(w, "software_install", "1.0.52", second)) << r.err;
    EXPECT_EQ(launched(w), "vesk 1.0.52");
    auto names = snapshot_tree(w.prefix);
    for (const auto& entry : names) {
        EXPECT_FALSE(entry.first.starts_with(".incoming-") || entry.first.starts_with(".replaced-")) << entry.first;
    }
}

// A run killed at a file-changing call, then the same request applied again, ends as one
// uninterrupted run would; a resumed installation takes the artifact again.
TEST(SoftwareApply, AKilledApplyIsFinishedByApplyingItAgain) {
    struct Case {
        const char* name;
        std::string operation;
        std::function<void(SoftwareWorld&)> arrange;
        double at;  // where in the uninterrupted run's file-changing calls the kill falls
    };
    auto empty = [](SoftwareWorld& w) { make_dirs(w.prefix); };
    auto installed = [](SoftwareWorld& w) {
        make_dirs(w.prefix);
        Value plan = w.fresh_plan();
        ASSERT_EQ(text_member(answer_of(w.apply(plan, w.with_artifact())), "state"), "verified");
    };
    const std::vector<Case> cases = {
        {"install, early", "software_install", empty, 0.2},
        {"install, halfway", "software_install", empty, 0.5},
        {"install, near the end", "software_install", empty, 0.9},
        {"removal, halfway", "software_remove", installed, 0.5},
        {"removal, near the end", "software_remove", installed, 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t calls = 0;
        {
            SoftwareWorld counted;
            c.arrange(counted);
            Value plan = counted.fresh_plan(c.operation);
            RunOptions options;
            options.program = fixture_program_path();
            options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
            const bool removal = c.operation == "software_remove";
            RunResult r = run_program_counting_calls(counted.apply_words_of(plan, removal ? std::vector<std::string>{}
                                                                                        : counted.with_artifact()),
                                                     calls, options);
            ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
        }
        SoftwareWorld w;
        c.arrange(w);
        Value plan = w.fresh_plan(c.operation);
        const bool removal = c.operation == "software_remove";
        const std::vector<std::string> words = w.apply_words_of(plan, removal ? std::vector<std::string>{} : w.with_artifact());
        RunOptions options;
        options.program = fixture_program_path();
        options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
        const std::size_t k = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(calls) * c.at));
        ASSERT_TRUE(crashed(run_program_crashing_at(words, k, options))) << "call " << k << " of " << calls;
        RunResult r = run_fixture(words);
        if (removal) {
            EXPECT_EQ(r.out, removed_answer("1.0.52", true, plan)) << "killed at call " << k << r.err;
            EXPECT_FALSE(exists(w.prefix + "/1.0.52"));
            EXPECT_FALSE(exists(w.prefix + "/bin/vesk"));
        } else {
            EXPECT_EQ(r.out, installed_answer(w, "software_install", "1.0.52", plan)) << "killed at call " << k << r.err;
            EXPECT_EQ(launched(w), "vesk 1.0.52");
        }
        auto names = snapshot_tree(w.prefix);
        for (const auto& entry : names) {
            EXPECT_FALSE(entry.first.starts_with(".incoming-") || entry.first.starts_with(".replaced-") ||
                         entry.first.starts_with(".removing-") || entry.first.starts_with("bin/.vesk.incoming-"))
                << entry.first;
        }
    }
}

// While one apply holds the prefix, paused once it has made its stage (an update) or moved
// the version aside (a removal), another plan for the prefix, made before that apply began,
// is answered by its checks as stale, before it asks for the lock; the paused apply's own
// plan, applied again, is recorded and so goes straight to the lock, which it is refused.
// Neither changes anything, and the paused apply then runs to its end.
TEST(SoftwareApply, WhileAnApplyHoldsThePrefixAnOlderPlanIsStaleAndTheSamePlanMeetsTheLock) {
    struct Case {
        const char* name;
        std::string operation;
        std::string installed;  // the version in the prefix before
        std::string made;       // the name the paused apply has made in the prefix
    };
    const std::vector<Case> cases = {
        {"an update, paused once its stage is made", "software_update", "1.0.49", ".incoming-vesk-"},
        {"a removal, paused once its version is moved aside", "software_remove", "1.0.52", ".removing-vesk-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto arrange = [&](SoftwareWorld& w) {
            make_dirs(w.prefix);
            Value plan = w.fresh_plan("software_install", {"--software-version", c.installed});
            ASSERT_EQ(text_member(answer_of(w.apply(plan, {"--software-artifact", w.artifact_of(c.installed)})), "state"),
                      "verified");
        };
        auto words_of = [&](SoftwareWorld& w, const Value& plan) {
            return w.apply_words_of(plan, c.operation == "software_remove" ? std::vector<std::string>{} : w.with_artifact());
        };
        // The call right after the one that makes the name, in an uninterrupted run.
        std::size_t pause_at = 0;
        {
            SoftwareWorld counted;
            arrange(counted);
            std::vector<std::string> calls;
            RunResult r = run_program_logging_calls(words_of(counted, counted.fresh_plan(c.operation)), calls,
                                                    fixture_options());
            ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
            for (std::size_t i = 0; i < calls.size() && pause_at == 0; ++i) {
                if (calls[i].find(counted.prefix + "/" + c.made) != std::string::npos) pause_at = i + 2;
            }
            ASSERT_GT(pause_at, 0u);
        }
        SoftwareWorld w;
        arrange(w);
        const Value paused_plan = w.fresh_plan(c.operation);
        const Value other_plan = w.fresh_plan(c.operation);
        const std::vector<std::string> paused_words = words_of(w, paused_plan);
        const std::vector<std::string> other_words = words_of(w, other_plan);

        PausedRun holder(paused_words, pause_at, fixture_options());
        ASSERT_TRUE(holder.paused());
        const std::vector<std::string> names = names_below(w.prefix);
        ASSERT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(c.made); }));
        const auto before = snapshot_tree(w.dir.join("opt"));

        RunResult other = run_fixture(other_words);
        EXPECT_EQ(other.out, refusal_line("stale", "the software prefix changed before operation admission; no "
                                                   "software effect was made"))
            << other.err;
        RunResult same = run_fixture(paused_words);
        EXPECT_EQ(same.out, refusal_line("provider_unavailable", "another vesk-setup-system run (process " +
                                                                     std::to_string(holder.pid()) + ") is changing " +
                                                                     w.prefix + " right now; run this again when it ends"))
            << same.err;
        EXPECT_EQ(snapshot_tree(w.dir.join("opt")), before);

        RunResult finished = holder.resume();
        if (c.operation == "software_remove") {
            EXPECT_EQ(finished.out, removed_answer("1.0.52", true, paused_plan)) << finished.err;
        } else {
            EXPECT_EQ(finished.out, installed_answer(w, "software_update", "1.0.52", paused_plan)) << finished.err;
            EXPECT_EQ(launched(w), "vesk 1.0.52");
        }
    }
}

// The calls of one uninterrupted apply, as the crash shim logs them, from the opening of
// the prefix's lock file to the first that changes the prefix: its version trees, `bin` or
// anything else but the metadata directory (a flush, or a call that failed, changes
// nothing). `first` is the point (k, from 1) of the call right after the opening: the lock
// is held from there. `last` is the point of the first change: the prefix is unchanged
// before it.
struct UnchangedWhileHeld {
    std::size_t first = 0;
    std::size_t last = 0;
};

UnchangedWhileHeld unchanged_while_held(const std::vector<std::string>& calls, const std::string& prefix) {
    const std::string metadata = prefix + "/" + PREFIX_METADATA_DIR;
    auto path_of = [](const std::string& call) { return call.substr(call.find(' ') + 1); };
    auto changes_prefix = [&](const std::string& call) {
        const std::string function = call.substr(0, call.find(' '));
        const std::string path = path_of(call);
        if (function == "fsync" || function == "fdatasync" || function == "syncfs") return false;
        if (call.find(" failed ") != std::string::npos) return false;
        return path.starts_with(prefix + "/") && path != metadata && !path.starts_with(metadata + "/");
    };
    UnchangedWhileHeld window;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (window.first == 0) {
            if (calls[i].starts_with("open") && path_of(calls[i]) == metadata + "/target.lock") window.first = i + 2;
        } else if (changes_prefix(calls[i])) {
            window.last = i + 1;
            break;
        }
    }
    return window;
}

struct HeldCase {
    const char* name;  // of the test
    std::string operation;
    std::function<void(const std::string&)> arrange;  // the prefix
};

const std::vector<HeldCase> HELD_CASES = {
    {"InstallIntoAnEmptyPrefix", "software_install", [](const std::string& p) { make_dirs(p); }},
    {"InstallBesideAnotherVersion", "software_install", one_version_exposed},
    {"Update", "software_update", one_version_exposed},
    {"Removal", "software_remove", both_versions_newer_exposed},
};

void PrintTo(const HeldCase& held, std::ostream* out) { *out << held.name; }

class UntilTheHolderChangesThePrefix : public ::testing::TestWithParam<HeldCase> {};

// While one apply holds the prefix and has not changed it yet (paused at each call from
// the opening of its lock file to its first change of the prefix, which it has recorded
// by then), another plan for the prefix as it is has to wait for it: it is told that
// another run is changing the prefix, whether it met the lock or, while the holder writes
// its records, their store. It is never told that the prefix needs recovery, and it
// changes nothing. Once the holder has run to its end, the
// other plan, made before that change, is stale.
TEST_P(UntilTheHolderChangesThePrefix, AnotherPlanForItWaitsForItsLock) {
    const HeldCase& c = GetParam();
    auto words_of = [&](SoftwareWorld& w, const Value& plan) {
        return w.apply_words_of(plan, c.operation == "software_remove" ? std::vector<std::string>{} : w.with_artifact());
    };
    UnchangedWhileHeld window;
    std::vector<std::string> calls;
    {
        SoftwareWorld counted;
        c.arrange(counted.prefix);
        RunResult r = run_program_logging_calls(words_of(counted, counted.fresh_plan(c.operation)), calls,
                                                fixture_options());
        ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
        window = unchanged_while_held(calls, std::filesystem::canonical(counted.prefix));
        ASSERT_GT(window.first, 0u) << "the lock file was never opened";
        ASSERT_GE(window.last, window.first) << "the prefix was never changed";
    }
    std::vector<std::size_t> points;
    for (std::size_t k = window.first; k <= window.last; ++k) points.push_back(k);
    // The holder paused at point k: the other run is refused and changes nothing.
    const auto holding_at = [&](std::size_t k) {
        SoftwareWorld w;
        c.arrange(w.prefix);
        const Value holder_plan = w.fresh_plan(c.operation);
        const Value other_plan = w.fresh_plan(c.operation);
        const std::vector<std::string> other_words = words_of(w, other_plan);
        const auto before = prefix_files(w.prefix);

        PausedRun holder(words_of(w, holder_plan), k, fixture_options());
        ASSERT_TRUE(holder.paused());
        ASSERT_EQ(prefix_files(w.prefix), before);
        RunResult other = run_fixture(other_words);
        // The lock, or while the holder writes its records their store, tells it the same.
        EXPECT_EQ(other.out, refusal_line("provider_unavailable", "another vesk-setup-system run (process " +
                                                                      std::to_string(holder.pid()) + ") is changing " +
                                                                      w.prefix + " right now; run this again when it ends"))
            << other.err;
        EXPECT_EQ(prefix_files(w.prefix), before);
        EXPECT_EQ(names_below(w.dir.join("opt")), std::vector<std::string>{"vesk"});

        RunResult finished = holder.resume();
        EXPECT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out << finished.err;
        EXPECT_EQ(run_fixture(other_words).out,
                  refusal_line("stale", "the software prefix changed before operation admission; no software "
                                        "effect was made"));
    };
    for_each_sweep_point(
            {.calls = calls, .points = points, .offset = sweep_offset(c.name), .end = SweepEnd::every_call, .what = "pause"},
            [&](std::size_t k) {
                holding_at(k);
                return true;
            });
}

INSTANTIATE_TEST_SUITE_P(Operations, UntilTheHolderChangesThePrefix, ::testing::ValuesIn(HELD_CASES),
                         [](const ::testing::TestParamInfo<HeldCase>& held) { return std::string(held.param.name); });

}  // namespace
}  // namespace vss::testing::software_apply_test

namespace vss::testing::software_apply_test {
namespace {

std::string stage_of(const SoftwareWorld& w) {
    return w.dir.join("opt/" + core::software::prefix_stage_name("vesk"));
}

TEST(SoftwareApply, InstallIntoANewPrefixThenLaunchIt) {
    SoftwareWorld w;
    Value plan = w.fresh_plan();
    const std::vector<std::string> words = w.apply_words_of(plan, w.with_artifact());
    RunResult r = run_fixture(words);
    EXPECT_EQ(r.out, installed_answer(w, "software_install", "1.0.52", plan)) << r.err;
    EXPECT_EQ(launched(w), "vesk 1.0.52");
    EXPECT_FALSE(exists(stage_of(w)));
    const auto installed = snapshot_tree(w.dir.join("opt"));
    r = run_fixture(words);
    EXPECT_EQ(r.out, installed_answer(w, "software_install", "1.0.52", plan));
    EXPECT_EQ(snapshot_tree(w.dir.join("opt")), installed);
}

// What a first attempt (or someone else) left where the new prefix is being made.
TEST(SoftwareApply, WhatStandsBesideANewPrefix) {
    const std::string inconsistent = refusal_line("recovery_required", std::string(core::software::SOFTWARE_INCONSISTENCY_MESSAGE));
    // The first apply killed right before its last call on the stage: admitted there, not
    // yet renamed.
    auto killed_before_the_rename = [](SoftwareWorld& w, const std::vector<std::string>& words) {
        std::vector<std::string> calls;
        SoftwareWorld probe;
        Value plan = probe.fresh_plan();
        RunOptions options;
        options.program = fixture_program_path();
        options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
        run_program_logging_calls(probe.apply_words_of(plan, probe.with_artifact()), calls, options);
        std::size_t last = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].find(".quarn-prefix-") != std::string::npos) last = i;
        }
        ASSERT_TRUE(crashed(run_program_crashing_at(words, last + 1, options)));
        ASSERT_TRUE(exists(stage_of(w) + "/.quarn-software/records.sqlite3"));
        ASSERT_FALSE(exists(w.prefix));
    };
    struct Case {
        const char* name;
        std::function<void(SoftwareWorld&, const std::vector<std::string>&)> arrange;  // after planning
        bool refused;
    };
    const std::vector<Case> cases = {
        {"an empty stage left behind is reused", [](SoftwareWorld& w, const std::vector<std::string>&) { make_dirs(stage_of(w), 0700); },
         false},
        {"a stage holding a stray file",
         [](SoftwareWorld& w, const std::vector<std::string>&) {
             make_dirs(stage_of(w), 0700);
             write_file(stage_of(w) + "/stray", "x");
         },
         true},
        {"a stage of another mode", [](SoftwareWorld& w, const std::vector<std::string>&) { make_dirs(stage_of(w), 0755); }, true},
        {"a stage admitted by a killed run is promoted", killed_before_the_rename, false},
        {"a prefix leaf made by someone else beside the admitted stage",
         [&](SoftwareWorld& w, const std::vector<std::string>& words) {
             killed_before_the_rename(w, words);
             write_file(w.prefix, "someone else's");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareWorld w;
        Value plan = w.fresh_plan();
        const std::vector<std::string> words = w.apply_words_of(plan, w.with_artifact());
        c.arrange(w, words);
        if (::testing::Test::HasFatalFailure()) return;
        const auto before = snapshot_tree(w.dir.join("opt"));
        RunResult r = run_fixture(words);
        if (c.refused) {
            EXPECT_EQ(r.out, inconsistent) << r.err;
            EXPECT_EQ(snapshot_tree(w.dir.join("opt")), before);
        } else {
            EXPECT_EQ(r.out, installed_answer(w, "software_install", "1.0.52", plan)) << r.err;
            EXPECT_EQ(launched(w), "vesk 1.0.52");
            EXPECT_FALSE(exists(stage_of(w)));
        }
    }
}

}  // namespace
}  // namespace vss::testing::software_apply_test
