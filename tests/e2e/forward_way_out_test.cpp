// An interrupted or prepared forward operation always has a way out, whatever the user
// did to the target in the meantime: a forward install killed after its first or its last
// change of the target, or only prepared, or a forward remove only prepared; then the user
// saves a governed file anew, deletes one and puts it back, removes the transaction
// directory or the whole state directory, removes the provider state file or the ledger,
// or leaves a stray entry in the transaction directory. Each refusal met on the way is
// checked word for word, and the request it names must then succeed; afterwards a new
// forward plan is admitted and applied, and the user's own bytes are whole.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/forward_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::forward_way_out_test {
namespace {

const std::string BINDING_DETAIL = "forward configuration requires the original bound plan and unchanged owned state";
const std::string WAY_OUT = "apply the same forward configuration plan again to finish it, or cancel it if it was "
                            "only prepared";

enum class Stop { after_first_change, after_last_change, prepared };

std::string stop_name(Stop stop) {
    switch (stop) {
        case Stop::after_first_change: return "killed_after_the_first_change";
        case Stop::after_last_change: return "killed_after_the_last_change";
        case Stop::prepared: return "prepared";
    }
    return "";
}

// How the user gets out, once the state is arranged.
enum class Settle {
    same_request,            // the same request finishes the operation
    cancel,                  // --cancel ends it
    refused_until_put_back,  // the same request is refused, by name, until the user puts things back
};

class WayOut : public ForwardTarget {
public:
    std::string state_dir() const { return t + "/" + STATE_DIR; }
    std::string hooks() const { return t + "/hooks/hooks.json"; }
    std::string provider_state() const { return t + "/" + STATE_FILE; }
    std::string ledger() const { return state_dir() + "/written-fields.json"; }
    std::string stray() const { return state_dir() + "/transaction/notes.txt"; }

    // A copy of a file, to put back as it was (bytes and mode).
    void keep(const std::string& path) {
        kept_path = path;
        kept_bytes = read_file(path);
        kept_mode = mode_of(path);
    }
    void put_back_kept() const { write_file(kept_path, kept_bytes, kept_mode); }

    std::string kept_path;
    std::string kept_bytes;
    mode_t kept_mode = 0;
};

// What an editor does on save: the same bytes and mode in a new file renamed over the old.
void save_anew(const std::string& path) {
    const std::string saving = path + ".saving";
    write_file(saving, read_file(path), mode_of(path));
    ASSERT_EQ(std::rename(saving.c_str(), path.c_str()), 0);
}

struct State {
    std::string name;
    bool remove_operation = false;  // a forward remove of an installed setup, else an install
    std::vector<Stop> stops;
    std::function<void(WayOut&)> arrange;   // what the user does after the stop
    std::function<void(WayOut&)> put_back;  // the user puts the affected paths back (none: nothing to)
    Settle settle = Settle::same_request;
};

// The user removes a file of the provider's, keeping a copy to put back.
std::function<void(WayOut&)> removing(std::string (WayOut::*path)() const) {
    return [path](WayOut& f) {
        f.keep((f.*path)());
        ASSERT_EQ(std::remove((f.*path)().c_str()), 0);
    };
}
void putting_back(WayOut& f) { f.put_back_kept(); }

const std::vector<Stop> EVERY_STOP = {Stop::after_first_change, Stop::after_last_change, Stop::prepared};

const State STATES[] = {
    {"saved_anew", false, EVERY_STOP, [](WayOut& f) { save_anew(f.hooks()); }, nullptr},
    {"deleted_and_put_back", false, EVERY_STOP,
     [](WayOut& f) {
         f.keep(f.hooks());
         ASSERT_EQ(std::remove(f.hooks().c_str()), 0);
         f.put_back_kept();
     },
     nullptr},
    {"transaction_removed", false, EVERY_STOP, [](WayOut& f) { remove_tree(f.state_dir() + "/transaction"); }, nullptr},
    {"transaction_removed_then_cancelled", false, {Stop::prepared},
     [](WayOut& f) { remove_tree(f.state_dir() + "/transaction"); }, nullptr, Settle::cancel},
    {"state_directory_removed", false, EVERY_STOP, [](WayOut& f) { remove_tree(f.state_dir()); }, nullptr},
    {"stray_entry", false, EVERY_STOP, [](WayOut& f) { write_file(f.stray(), "the user's\n"); },
     [](WayOut& f) { ASSERT_EQ(std::remove(f.stray().c_str()), 0); }, Settle::refused_until_put_back},
    {"provider_state_removed", true, {Stop::prepared}, removing(&WayOut::provider_state), putting_back,
     Settle::cancel},
    {"provider_state_removed_then_put_back", true, {Stop::prepared}, removing(&WayOut::provider_state), putting_back,
     Settle::refused_until_put_back},
    {"ledger_removed", true, {Stop::prepared}, removing(&WayOut::ledger), putting_back, Settle::cancel},
    {"ledger_removed_then_put_back", true, {Stop::prepared}, removing(&WayOut::ledger), putting_back,
     Settle::refused_until_put_back},
};

struct Row {
    const State* state;
    Stop stop;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.state->name << " " << stop_name(row.stop); }

std::vector<Row> rows() {
    std::vector<Row> all;
    for (const State& state : STATES) {
        for (Stop stop : state.stops) all.push_back({&state, stop});
    }
    return all;
}

// The kill point just after the rename that lands `relative` in an uninterrupted forward
// install of a twin target: the change has reached the target, the next has not.
std::size_t kill_point_after(const std::string& relative) {
    WayOut twin;
    twin.write_user_files();
    const ApprovedPlan plan = twin.plan_forward("install", twin.install_recipe());
    std::vector<std::string> calls;
    RunResult logged = run_program_logging_calls(apply_words(twin.t, plan, twin.bundle_flags()), calls);
    EXPECT_EQ(logged.status, 0) << logged.out << logged.err;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == "renameat " + twin.t + "/" + relative) return i + 2;
    }
    ADD_FAILURE() << "no rename lands " << relative;
    return 0;
}

class ForwardWayOut : public ::testing::TestWithParam<Row> {};

TEST_P(ForwardWayOut, SomeRequestTheTextsNameSettlesTheTargetAndTheUsersBytesAreWhole) {
    const State& state = *GetParam().state;
    const Stop stop = GetParam().stop;
    WayOut f;
    f.write_user_files();
    if (state.remove_operation) ASSERT_EQ(f.apply(f.plan_forward("install", f.install_recipe())).status, 0);
    const ApprovedPlan plan = state.remove_operation ? f.plan_forward("remove") : f.plan_forward("install", f.install_recipe());
    const std::vector<std::string> same = state.remove_operation ? apply_words(f.t, plan)
                                                                 : apply_words(f.t, plan, f.bundle_flags());
    std::vector<std::string> cancel = same;
    cancel.push_back("--cancel");
    const std::string operation_id = text_member(*core::json::parse(read_file(plan.file)), "operation_id");

    if (stop == Stop::prepared) {
        std::vector<std::string> prepare = same;
        prepare.push_back("--prepare");
        RunResult prepared = run_quiet(prepare);
        ASSERT_EQ(prepared.out, store_answer("prepared", plan)) << prepared.err;
    } else {
        const std::size_t k =
            kill_point_after(stop == Stop::after_first_change ? "config.toml" : "skills/review/SKILL.md");
        ASSERT_TRUE(crashed(run_program_crashing_at(same, k)));
    }
    state.arrange(f);
    if (::testing::Test::HasFatalFailure()) return;

    // The gate and recovery name the forward requests, not a recovery that refuses.
    const bool journaled = exists(f.state_dir() + "/journal.json");
    const std::string gate = run_quiet(plan_words(f.t, "backup")).out;
    const std::string recovered = run_quiet(recover_words(f.t)).out;
    if (journaled) {
        EXPECT_EQ(gate, refusal_line("recovery_required", "operation " + operation_id +
                                                              " is journaled as prepared by forward configuration; " +
                                                              WAY_OUT + ", before planning"));
        EXPECT_EQ(recovered, refusal_line("recovery_required",
                                          "operation " + operation_id +
                                              " is journaled as prepared by forward configuration; recovery does not "
                                              "resolve it: " + WAY_OUT));
    } else {
        EXPECT_NE(text_member(answer_of(RunResult{gate}), "reason"), "recovery_required") << gate;
        EXPECT_EQ(recovered,
                  R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})"
                  "\n");
    }

    RunResult settled;
    switch (state.settle) {
        case Settle::same_request:
            settled = run_quiet(same);
            break;
        case Settle::cancel:
            // A prepared operation has changed nothing: it is cancelled whatever happened to
            // the provider state or the ledger, also after the same request was refused.
            if (state.remove_operation) EXPECT_EQ(run_quiet(same).out, refusal_line("stale", BINDING_DETAIL));
            settled = run_quiet(cancel);
            EXPECT_EQ(settled.out, store_answer("cancelled", plan)) << settled.err;
            if (state.put_back) state.put_back(f);
            break;
        case Settle::refused_until_put_back: {
            const std::string expected =
                state.remove_operation
                    ? refusal_line("stale", BINDING_DETAIL)
                    : refusal_line("recovery_required", f.stray() + " was not staged by forward configuration "
                                                                    "operation " + operation_id +
                                                            "; remove it, then run the same request again");
            const auto files = target_files(f.t);
            EXPECT_EQ(run_quiet(same).out, expected);
            EXPECT_EQ(run_quiet(same).out, expected);
            if (!state.remove_operation) {
                // Refused before anything of the target changed; so is --cancel of an
                // operation only prepared, until the entry is gone.
                EXPECT_EQ(target_files(f.t), files);
                if (stop == Stop::prepared) EXPECT_EQ(run_quiet(cancel).out, expected);
            }
            state.put_back(f);
            settled = run_quiet(same);
            break;
        }
    }
    ASSERT_EQ(settled.status, 0) << settled.out << settled.err;
    const bool cancelled = state.settle == Settle::cancel;
    const bool unrecorded = state.name == "state_directory_removed" && stop != Stop::prepared;
    if (unrecorded) {
        // Nothing records the interrupted operation any more: its plan no longer fits the
        // files it changed, and a new plan of the same release takes them over.
        EXPECT_EQ(settled.out, refusal_line("stale", BINDING_DETAIL));
        RunResult again = f.apply(f.plan_forward("install", f.install_recipe()));
        EXPECT_EQ(text_member(answer_of(again), "state"), "verified") << again.out << again.err;
        EXPECT_EQ(read_file(f.t + "/config.toml"), installed_toml("run"));
        EXPECT_EQ(read_file(f.hooks()), installed_json("run"));
    } else if (!cancelled) {
        EXPECT_EQ(text_member(answer_of(settled), "state"), "verified") << settled.out;
    }
    EXPECT_FALSE(exists(f.state_dir() + "/transaction"));
    EXPECT_FALSE(exists(f.state_dir() + "/journal.json"));

    // The target takes a new forward plan, and the user's bytes come through whole: a
    // remove where the remove was cancelled, else an install of the next release.
    if (state.remove_operation && cancelled) {
        RunResult removed = f.apply(f.plan_forward("remove"), {}, false);
        ASSERT_EQ(text_member(answer_of(removed), "state"), "verified") << removed.out << removed.err;
        EXPECT_EQ(read_file(f.t + "/config.toml"), USER_TOML);
        EXPECT_EQ(read_file(f.hooks()), USER_JSON);
    } else {
        RunResult installed = f.apply(f.plan_forward("install", f.install_recipe("next")));
        ASSERT_EQ(text_member(answer_of(installed), "state"), "verified") << installed.out << installed.err;
        EXPECT_EQ(read_file(f.t + "/config.toml"), installed_toml("next"));
        EXPECT_EQ(read_file(f.hooks()), installed_json("next"));
        EXPECT_EQ(read_file(f.t + "/skills/review/SKILL.md"), "Review next.\n");
    }
    EXPECT_FALSE(exists(f.state_dir() + "/transaction"));
    EXPECT_FALSE(exists(f.state_dir() + "/journal.json"));
}

INSTANTIATE_TEST_SUITE_P(Forward, ForwardWayOut, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return info.param.state->name + "_" + stop_name(info.param.stop);
                         });

}  // namespace
}  // namespace vss::testing::forward_way_out_test
