// Two runs of the program on one target at once. The first is stopped at a chosen
// file-changing call (its first and last, the calls around taking the lock, the first and
// last of each phase) while the second runs to its end; then the first goes on. What the
// two answer and what they leave is what one of the two serial orders gives; or the second
// is refused at once for the lock, changing nothing; or the first is refused as stale,
// changing nothing. Never recovery advice, nor a text calling the state broken, only
// because another run was going on.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/state/provider_state.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/sweep_points.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::two_runs_test {
namespace {

using Words = std::vector<std::string>;

const std::string PREFIX = "vesk-setup-system: ";

std::string slot(int n) {
    std::string digits = std::to_string(n);
    return "slot-" + std::string(12 - digits.size(), '0') + digits;
}

// What a target holds after the runs, as far as a person could tell it apart: the files,
// the slots with their holds, the recorded setup, and whether anything waits for recovery.
struct EndState {
    std::map<std::string, std::string> files;
    std::vector<std::string> slots;
    std::string recorded;
    bool journal = false;

    friend bool operator==(const EndState&, const EndState&) = default;
};

std::ostream& operator<<(std::ostream& out, const EndState& end) {
    out << "recorded " << end.recorded << (end.journal ? ", journal published" : "") << "; slots:";
    for (const std::string& s : end.slots) out << " [" << s << "]";
    out << "; files:";
    for (const auto& [path, what] : end.files) out << " " << path;
    return out;
}

bool same(const RunResult& a, const RunResult& b) { return a.out == b.out && a.err == b.err && a.status == b.status; }

std::string shown(const RunResult& r) {
    return "status " + std::to_string(r.status) + "\n  out: " + r.out + "  err: " + r.err;
}

class Target {
public:
    Target() {
        make_dirs(t);
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
    }

    // The words with --target (a protocol request also takes --json and names it already).
    Words full(Words words) const {
        if (std::find(words.begin(), words.end(), "--target") == words.end()) {
            words.insert(words.end(), {"--target", t});
        }
        return words;
    }
    RunResult run(const Words& words) const { return run_program(full(words), options); }
    void ok(const Words& words) const {
        RunResult r = run(words);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.out << r.err;
    }

    // The target as it stands is what every run of a row starts from.
    void keep() const { copy_tree(t, root.join("saved")); }
    void fresh() const {
        remove_tree(t);
        copy_tree(root.join("saved"), t);
    }

    EndState end() const {
        EndState end;
        end.files = target_files(t);
        const std::string pool = t + "/" + STATE_DIR + "/backups";
        std::map<std::string, std::string> entries;
        if (exists(pool)) entries = snapshot_tree(pool);
        for (const auto& [path, what] : entries) {
            if (path.find('/') != std::string::npos) continue;
            std::string line = path;
            if (!entries.contains(path + "/slot.json") && path != "incomplete") line += " incomplete";
            if (auto held = entries.find(path + "/HELD"); held != entries.end()) line += " held " + held->second;
            end.slots.push_back(line);
        }
        auto load = core::read_provider_state(t, STATE_FILE);
        if (!load) {
            end.recorded = "unreadable";
        } else if (load->is_present()) {
            const core::ProviderState& state = load->state();
            end.recorded = state.setup_stable_id.value_or("(no setup)") + " from " + state.backup_ref.value_or("-");
            for (const std::string& path : state.written_paths) end.recorded += " " + path;
        } else {
            end.recorded = "nothing";
        }
        end.journal = exists(t + "/" + STATE_DIR + "/journal.json");
        return end;
    }

    // What another run is told while the run of process `holder` changes the target.
    std::string another_run(int holder) const {
        return "another vesk-setup-system run (process " + std::to_string(holder) + ") is changing " + t +
               " right now; run this again when it ends";
    }

    TempDir root;
    std::string t = root.join("t");
    RunOptions options;
};

// A setup whose every change lands in the pool: ten completed slots, the next capture
// prunes slot 1.
void full_pool(Target& f) {
    f.ok({"install", "baseline"});
    for (int i = 0; i < 9; ++i) f.ok({"select", i % 2 == 0 ? "full-auto" : "baseline"});
}

void installed(Target& f) { f.ok({"install", "baseline"}); }
// Its settings edited since, so that a reinstall lays them again.
void installed_and_edited(Target& f) {
    installed(f);
    write_file(f.t + "/config.toml", "edited = true\n");
}

// Slots 1 (before baseline) and 2 (before full-auto).
void two_slots(Target& f) {
    f.ok({"install", "baseline"});
    f.ok({"select", "full-auto"});
}

void stamped(Target& f) {
    write_file(f.t + "/AGENTS.md", "# kept\n");
    write_file(f.t + "/QUARN-VESK-BUILD-SETUP.json",
               R"({"schema_version":1,"product_name":"old-provider","build_version":"7","setup_id":"baseline",)"
               R"("canonical_target":")" + f.t + R"(","managed_files":{"AGENTS.md":")" +
                   core::sha256_digest_text("# kept\n").substr(7) + R"("}})");
}

// Where a run of `calls` is stopped: its first and last calls, the open of the lock file
// and the first call after it (the lock then held), and the first and last call of each
// phase, a phase being a stretch of calls on one kind of thing (the lock, one slot of the
// pool, the journal and the rest of the state directory, the provider state file, the
// target's own files). With `second_calls`, the second call of each phase too: the first
// moment something of the phase stands (a slot's directory made, not yet its record); with
// `middle_calls`, the call halfway through each phase (a half-written state).
std::vector<std::size_t> pause_points(const std::vector<std::string>& calls, const std::string& t,
                                      bool second_calls = false, bool middle_calls = false) {
    const std::string state = t + "/" + STATE_DIR;
    const std::string pool = state + "/backups";
    auto phase = [&](const std::string& call, const std::string& before) -> std::string {
        std::string path = call.substr(call.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        if (path == pool || path == t) return before;  // a flush of the directory
        if (path == state) return "state";
        if (path.ends_with("/target.lock")) return "lock";
        if (path.starts_with(pool + "/")) {
            const std::string below = path.substr(pool.size() + 1);
            return "slot " + below.substr(0, below.find('/'));
        }
        if (path.starts_with(state + "/")) return "state";
        if (path.find(STATE_FILE) != std::string::npos) return "record";
        if (path.starts_with(t + "/")) return "target";
        return "elsewhere";
    };
    std::vector<std::size_t> points;
    if (calls.empty()) return points;
    points.push_back(1);
    points.push_back(calls.size());
    std::string before;
    std::size_t phase_start = 1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string now = phase(calls[i], before);
        if (i == 0 || now != before) {
            points.push_back(i + 1);
            if (i > 0) points.push_back(i);
            if (middle_calls && i > 0) points.push_back((phase_start + i) / 2);
            phase_start = i + 1;
            if ((now == "lock" || second_calls) && i + 2 <= calls.size()) points.push_back(i + 2);
        }
        before = now;
    }
    if (middle_calls) points.push_back((phase_start + calls.size()) / 2);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

struct Outcome {
    RunResult first;
    RunResult second;
    EndState end;
};

struct Row {
    std::string name;
    std::function<void(Target&)> setup;
    Words first;   // stopped part way
    Words second;  // runs to its end meanwhile; APPLY_PLAN for the apply of the plan the setup made
};

const Words APPLY_PLAN = {"apply-operation of the plan"};

// The plan a setup makes, beside the target.
void plan_removal(Target& f) {
    const ApprovedPlan plan = plan_to_file(plan_words(f.t, "remove"), f.root.join("plan.json"));
    write_file(f.root.join("plan.digest"), plan.digest);
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class TwoRuns : public ::testing::TestWithParam<Row> {};

TEST_P(TwoRuns, AnswerAsOneSerialOrderOrRefuseAtOnceChangingNothing) {
    Row row = GetParam();
    Target f;
    row.setup(f);
    f.keep();
    if (row.second == APPLY_PLAN) {
        row.second = apply_words(f.t, ApprovedPlan{f.root.join("plan.json"), read_file(f.root.join("plan.digest"))});
    }

    auto alone = [&](const Words& words) {
        f.fresh();
        RunResult r = f.run(words);
        return Outcome{r, r, f.end()};
    };
    auto serial = [&](bool first_first) {
        f.fresh();
        Outcome o;
        if (first_first) {
            o.first = f.run(row.first);
            o.second = f.run(row.second);
        } else {
            o.second = f.run(row.second);
            o.first = f.run(row.first);
        }
        o.end = f.end();
        return o;
    };
    const Outcome first_alone = alone(row.first);
    const Outcome second_alone = alone(row.second);
    const Outcome first_then_second = serial(true);
    const Outcome second_then_first = serial(false);

    f.fresh();
    std::vector<std::string> calls;
    const RunResult logged = run_program_logging_calls(f.full(row.first), calls, f.options);
    ASSERT_TRUE(same(logged, first_alone.first)) << shown(logged);
    ASSERT_FALSE(calls.empty());

    for (std::size_t k : pause_points(calls, f.t)) {
        SCOPED_TRACE("first run stopped at call " + std::to_string(k) + ": " + calls[k - 1]);
        f.fresh();
        Outcome o;
        int holder = 0;
        {
            PausedRun first(f.full(row.first), k, f.options);
            ASSERT_TRUE(first.paused());
            holder = first.pid();
            o.second = f.run(row.second);
            o.first = first.resume();
        }
        o.end = f.end();

        auto matches = [&](const Outcome& serial_outcome) {
            return same(o.first, serial_outcome.first) && same(o.second, serial_outcome.second) &&
                   o.end == serial_outcome.end;
        };
        // Refused at once for the lock: nothing of it is left, and the first went on alone.
        const bool second_refused = o.second.status == 1 &&
                                    o.second.err == PREFIX + "provider_unavailable: " + f.another_run(holder) + "\n" &&
                                    same(o.first, first_alone.first) && o.end == first_alone.end;
        const bool second_refused_json = o.second.status == 0 &&
                                         o.second.out == refusal_line("provider_unavailable", f.another_run(holder)) &&
                                         same(o.first, first_alone.first) && o.end == first_alone.end;
        // Refused as stale, with the way out: the second's change is all there is.
        const bool first_stale = o.first.status == 1 && o.first.err.starts_with(PREFIX + "stale: ") &&
                                 o.first.err.ends_with("no effect was made: run the same command again\n") &&
                                 same(o.second, second_alone.second) && o.end == second_alone.end;
        EXPECT_TRUE(matches(first_then_second) || matches(second_then_first) || second_refused ||
                    second_refused_json || first_stale)
            << "first: " << shown(o.first) << "\nsecond: " << shown(o.second) << "\nleft: " << o.end
            << "\nfirst then second: " << shown(first_then_second.first) << shown(first_then_second.second)
            << first_then_second.end << "\nsecond then first: " << shown(second_then_first.second)
            << shown(second_then_first.first) << second_then_first.end;
    }
}

const std::string KEEP = "keep the first";

std::vector<Row> rows() {
    const Words hold_first = {"hold", "--backup", slot(1), "--reason", KEEP};
    return {
        // A capture prunes the slot a hold names; the hold is never answered for a slot
        // that is then gone.
        {"install_on_a_full_pool_and_hold_of_the_slot_it_prunes", full_pool, {"install", "full-auto"}, hold_first},
        {"hold_and_install_on_a_full_pool", full_pool, hold_first, {"install", "full-auto"}},
        {"release_and_install_on_a_full_pool",
         [](Target& f) {
             full_pool(f);
             f.ok({"hold", "--backup", slot(1)});
         },
         {"release", "--backup", slot(1)}, {"install", "full-auto"}},
        // A restore holds its source slot while it runs: a hold meanwhile is neither lost
        // when the restore lets go of its own, nor answered as the restore's.
        {"restore_and_hold_of_its_slot", two_slots, {"restore", "--backup", slot(2)},
         {"hold", "--backup", slot(2), "--reason", "mine"}},
        {"two_holds_of_one_slot", installed, {"hold", "--backup", slot(1), "--reason", "first"},
         {"hold", "--backup", slot(1), "--reason", "second"}},
        // A change decides from what it reads under the lock, or refuses what changed since.
        {"reinstall_and_remove", installed_and_edited, {"reinstall"}, {"remove"}},
        {"reinstall_and_install", installed_and_edited, {"reinstall"}, {"install", "full-auto"}},
        {"two_reinstalls", installed_and_edited, {"reinstall"}, {"reinstall"}},
        {"remove_and_install", installed, {"remove"}, {"install", "full-auto"}},
        {"install_and_select", installed, {"install", "minimal"}, {"select", "full-auto"}},
        {"restore_of_the_newest_and_install", two_slots, {"restore"}, {"install", "minimal"}},
        {"two_adoptions", stamped, {"adopt"}, {"adopt"}},
        {"adoption_and_install", stamped, {"adopt"}, {"install", "baseline"}},
        // The apply of a plan made before meets another run's change.
        {"install_and_the_apply_of_a_plan",
         [](Target& f) {
             installed(f);
             plan_removal(f);
         },
         {"install", "full-auto"}, APPLY_PLAN},
    };
}

// The sanitizer build's rows, one of each kind: a capture that prunes the slot a hold
// names, a release meeting a capture, a restore and a hold of its slot, two holds, two
// changes of the setup, an adoption and a change, and the apply of a plan made before.
INSTANTIATE_TEST_SUITE_P(Setup, TwoRuns,
                         ::testing::ValuesIn(rows_of_this_build(
                             rows(), {"install_on_a_full_pool_and_hold_of_the_slot_it_prunes",
                                      "release_and_install_on_a_full_pool", "restore_and_hold_of_its_slot",
                                      "two_holds_of_one_slot", "reinstall_and_remove", "adoption_and_install",
                                      "install_and_the_apply_of_a_plan"})),
                         [](const auto& case_info) { return case_info.param.name; });

// The reports, and the requests that meet an operation pending, while another run changes
// the target: they say so, first and naming its process, and give no recovery advice, and
// the change goes on as alone. Stopped at the first, middle and last call of each phase.
TEST(TwoRunsReports, SayAnotherRunIsChangingTheTargetAndSendNobodyToRecover) {
    Target f;
    installed(f);
    f.keep();
    const Words change = {"select", "full-auto"};
    const RunResult change_alone = f.run(change);
    const EndState end_alone = f.end();
    f.fresh();
    std::vector<std::string> calls;
    const RunResult logged = run_program_logging_calls(f.full(change), calls, f.options);
    ASSERT_TRUE(same(logged, change_alone));
    std::size_t lock_call = 0;
    while (lock_call < calls.size() && !calls[lock_call].ends_with("/target.lock")) ++lock_call;
    ASSERT_LT(lock_call, calls.size());

    const Words plan = plan_words(f.t, "remove");
    for (std::size_t k : pause_points(calls, f.t, true, true)) {
        SCOPED_TRACE("change stopped at call " + std::to_string(k) + ": " + calls[k - 1]);
        f.fresh();
        PausedRun first(f.full(change), k, f.options);
        ASSERT_TRUE(first.paused());
        const std::string another_run = f.another_run(first.pid());
        const bool held = k > lock_call + 1;
        bool pending = exists(f.t + "/" + STATE_DIR + "/journal.json");
        for (const std::string& s : f.end().slots) pending = pending || s.ends_with(" incomplete");

        for (const std::string report : {"status", "diff", "backups"}) {
            const RunResult r = f.run({report});
            EXPECT_EQ(r.status, 0) << report << ": " << r.err;
            // Whatever the report shows may be the change half-done: that is said before it.
            const std::string first_lines = another_run + "\n  what follows was read while it works, so it may be half-done\n\n";
            EXPECT_EQ(r.out.starts_with(first_lines), held) << report << ": " << r.out;
            for (const char* advice : {"stopped part way", "left incomplete", "recover-operation", "settle it"}) {
                EXPECT_EQ(r.out.find(advice), std::string::npos) << report << ": " << r.out;
            }
            if (held && pending) {
                const std::string said =
                    report == "status" ? "Pending  " + another_run + "\n" : "\n" + another_run + "\n";
                EXPECT_NE(r.out.find(said), std::string::npos) << report << ": " << r.out;
            }
        }
        const RunResult recovered = f.run({"recover-operation", "--json"});
        EXPECT_EQ(recovered.out, held ? refusal_line("provider_unavailable", another_run)
                                      : R"({"state":"verified","recovered":false,"detail":"no journal is )"
                                        R"(published; there is nothing to resolve"})" "\n");
        const RunResult planned = f.run(plan);
        if (pending) {
            EXPECT_EQ(planned.out, refusal_line("provider_unavailable", another_run));
        } else {
            EXPECT_NE(planned.out.find(R"("state":"planned")"), std::string::npos) << planned.out;
        }
        EXPECT_TRUE(same(first.resume(), change_alone));
        EXPECT_EQ(f.end(), end_alone);
    }
}

}  // namespace
}  // namespace vss::testing::two_runs_test
