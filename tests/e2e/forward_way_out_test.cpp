// An interrupted or prepared forward operation always has a way out, whatever the user
// did to the target in the meantime: a forward install or remove killed after its first or
// its last change of the target or while it writes its closing records, or only prepared;
// then the user saves a governed file anew, deletes one and puts it back, makes its
// directory anew with the same content, removes the transaction directory, the journal,
// the forward store or the whole state directory, removes or edits the provider state file
// or the ledger, or leaves a stray entry in the transaction directory. Each refusal met on
// the way is checked word for word, and the request it names must then succeed; afterwards
// a new forward plan is admitted and applied, and the user's own bytes are whole.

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
const std::string GATE_WAY_OUT = "; " + WAY_OUT + ", or run recovery if no forward configuration operation is open, "
                                                  "before planning";
const std::string UNOWNED_SETTLED =
    R"({"state":"verified","recovered":true,"detail":"no forward configuration operation is open, so what one left in )"
    R"(the state directory was removed; the target was not changed"})"
    "\n";

// Where the operation stopped: killed just after a change landed (the first or the last
// of the target's, or the ledger, the first of the two records written last), or prepared.
enum class Stop { after_first_change, after_last_change, while_finishing, prepared };

std::string stop_name(Stop stop) {
    switch (stop) {
        case Stop::after_first_change: return "killed_after_the_first_change";
        case Stop::after_last_change: return "killed_after_the_last_change";
        case Stop::while_finishing: return "killed_while_finishing";
        case Stop::prepared: return "prepared";
    }
    return "";
}

class WayOut : public ForwardTarget {
public:
    std::string state_dir() const { return t + "/" + STATE_DIR; }
    std::string hooks() const { return t + "/hooks/hooks.json"; }
    std::string provider_state() const { return t + "/" + STATE_FILE; }
    std::string ledger() const { return state_dir() + "/written-fields.json"; }
    std::string stray() const { return state_dir() + "/transaction/notes.txt"; }
    // A staging name the interrupted run has used already.
    std::string used_stage() const { return state_dir() + "/transaction/0"; }
    std::string journal() const { return state_dir() + "/journal.json"; }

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
    int taken = 0;
};

// What an editor does on save: the same bytes and mode in a new file renamed over the old.
void save_anew(const std::string& path) {
    const std::string saving = path + ".saving";
    write_file(saving, read_file(path), mode_of(path));
    ASSERT_EQ(std::rename(saving.c_str(), path.c_str()), 0);
}

// The user removes an entry, as far as the program can see: it is taken from its name into
// the test's own files, still linked, so that whatever is made at the name next cannot be
// given its inode number again.
void take_away(WayOut& f, const std::string& path) {
    const std::string away = f.files.join("taken-" + std::to_string(++f.taken));
    ASSERT_EQ(std::rename(path.c_str(), away.c_str()), 0);
}

// What a checkout may do to a directory: a copy with the same content and modes put in
// its place, so that it and everything in it have new identities.
std::function<void(WayOut&)> recreating(const std::string& relative) {
    return [relative](WayOut& f) {
        const std::string directory = f.t + "/" + relative;
        copy_tree(directory, directory + ".new");
        remove_tree(directory);
        ASSERT_EQ(std::rename((directory + ".new").c_str(), directory.c_str()), 0);
    };
}

// How the user gets out, once the state is arranged.
enum class Settle {
    same_request,            // the same request finishes the operation
    cancel,                  // --cancel ends it
    refused_until_put_back,  // the same request is refused, by name, until the user puts things back
};

using Path = std::string (WayOut::*)() const;

struct State {
    std::string name;
    bool remove_operation = false;  // a forward remove of an installed setup, else an install
    std::vector<Stop> stops;
    std::function<void(WayOut&)> arrange;   // what the user does after the stop
    std::function<void(WayOut&)> put_back;  // the user puts the affected paths back (none: nothing to)
    Settle settle = Settle::same_request;
    // The refusal the same request meets until then: this path is named as changed (else
    // the stray entry is named).
    Path changed = nullptr;
    bool unowned = false;  // the store no longer records the operation: recovery settles what it left
    Path stray = &WayOut::stray;  // the entry the refusal names, when no path is named as changed
};

// The user removes a file of the provider's, keeping a copy to put back.
std::function<void(WayOut&)> removing(Path path) {
    return [path](WayOut& f) {
        f.keep((f.*path)());
        ASSERT_EQ(std::remove((f.*path)().c_str()), 0);
    };
}
// The user edits one (same mode, other bytes), keeping a copy of it as it was.
std::function<void(WayOut&)> editing(Path path) {
    return [path](WayOut& f) {
        f.keep((f.*path)());
        write_file(f.kept_path, f.kept_bytes + " ", f.kept_mode);
    };
}
void putting_back(WayOut& f) { f.put_back_kept(); }
// The other way out the refusal names: the record removed, to be written anew.
void removing_kept(WayOut& f) { ASSERT_EQ(std::remove(f.kept_path.c_str()), 0); }

const std::vector<Stop> EVERY_STOP = {Stop::after_first_change, Stop::after_last_change, Stop::prepared};
const std::vector<Stop> KILLS = {Stop::after_first_change, Stop::after_last_change, Stop::while_finishing};
const std::vector<Stop> EVERY_STOP_AND_FINISHING = {Stop::after_first_change, Stop::after_last_change,
                                                    Stop::while_finishing, Stop::prepared};

const State STATES[] = {
    {"saved_anew", false, EVERY_STOP, [](WayOut& f) { save_anew(f.hooks()); }, nullptr},
    {"deleted_and_put_back", false, EVERY_STOP,
     [](WayOut& f) {
         f.keep(f.hooks());
         take_away(f, f.hooks());
         f.put_back_kept();
     },
     nullptr},
    // A governed file's directory made anew with the same content (hooks/hooks.json is not
    // changed yet after the first change, and is after the last); for a remove, the
    // directory above the skill's.
    {"parent_recreated", false, EVERY_STOP_AND_FINISHING, recreating("hooks"), nullptr},
    {"parent_recreated_in_a_remove", true, EVERY_STOP_AND_FINISHING, recreating("skills"), nullptr},
    {"parent_recreated_then_cancelled", false, {Stop::prepared}, recreating("hooks"), nullptr, Settle::cancel},
    // The journal is the program's own record of the open operation, which the store holds
    // too: the same request publishes it again and carries on, from whatever had landed.
    {"journal_removed", false, EVERY_STOP_AND_FINISHING, removing(&WayOut::journal), nullptr},
    {"journal_removed_from_a_remove", true, KILLS, removing(&WayOut::journal), nullptr},
    {"journal_removed_then_cancelled", false, {Stop::prepared}, removing(&WayOut::journal), nullptr, Settle::cancel},
    {"journal_and_transaction_removed", false, EVERY_STOP,
     [](WayOut& f) {
         ASSERT_EQ(std::remove(f.journal().c_str()), 0);
         take_away(f, f.state_dir() + "/transaction");
     },
     nullptr},
    {"transaction_removed", false, EVERY_STOP, [](WayOut& f) { take_away(f, f.state_dir() + "/transaction"); },
     nullptr},
    {"transaction_removed_then_cancelled", false, {Stop::prepared},
     [](WayOut& f) { take_away(f, f.state_dir() + "/transaction"); }, nullptr, Settle::cancel},
    {"state_directory_removed", false, EVERY_STOP, [](WayOut& f) { remove_tree(f.state_dir()); }, nullptr},
    // The journal and the transaction directory stay, and no operation owns them any more.
    {"forward_store_removed", false, EVERY_STOP, [](WayOut& f) { remove_tree(f.state_dir() + "/forward"); }, nullptr,
     Settle::same_request, nullptr, true},
    {"stray_entry", false, EVERY_STOP, [](WayOut& f) { write_file(f.stray(), "the user's\n"); },
     [](WayOut& f) { ASSERT_EQ(std::remove(f.stray().c_str()), 0); }, Settle::refused_until_put_back},
    // Under a staging name the run had used already (its change has landed), the entry is
    // refused all the same, before anything of the target changes.
    {"stray_entry_at_a_used_staging_name", false, KILLS, [](WayOut& f) { write_file(f.used_stage(), "the user's\n"); },
     [](WayOut& f) { ASSERT_EQ(std::remove(f.used_stage().c_str()), 0); }, Settle::refused_until_put_back, nullptr,
     false, &WayOut::used_stage},
    // The provider state file and the ledger are records of the program's own, which the
    // operation writes last from what it stored: one that is gone is written anew, one
    // edited is named until it is put back as it was, or removed.
    {"provider_state_removed", true, EVERY_STOP_AND_FINISHING, removing(&WayOut::provider_state), nullptr},
    {"ledger_removed", true, EVERY_STOP_AND_FINISHING, removing(&WayOut::ledger), nullptr},
    {"provider_state_removed_then_cancelled", true, {Stop::prepared}, removing(&WayOut::provider_state), putting_back,
     Settle::cancel},
    {"ledger_removed_then_cancelled", true, {Stop::prepared}, removing(&WayOut::ledger), putting_back, Settle::cancel},
    {"provider_state_edited_then_put_back", true, EVERY_STOP_AND_FINISHING, editing(&WayOut::provider_state),
     putting_back, Settle::refused_until_put_back, &WayOut::provider_state},
    {"ledger_edited_then_removed", true, EVERY_STOP_AND_FINISHING, editing(&WayOut::ledger), removing_kept,
     Settle::refused_until_put_back, &WayOut::ledger},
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

// The operation under test on a target holding the user's files: a forward install, or
// a forward remove of one.
ApprovedPlan plan_operation(WayOut& f, bool remove_operation) {
    if (!remove_operation) return f.plan_forward("install", f.install_recipe());
    RunResult installed = f.apply(f.plan_forward("install", f.install_recipe()));
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
    return f.plan_forward("remove");
}

// The kill point just after the call that lands the stop's change in an uninterrupted run
// of the same operation on a twin target: the change has reached the target, the next has
// not.
std::size_t kill_point_after(Stop stop, bool remove_operation) {
    WayOut twin;
    twin.write_user_files();
    const ApprovedPlan plan = plan_operation(twin, remove_operation);
    std::vector<std::string> calls;
    RunResult logged = run_program_logging_calls(
        remove_operation ? apply_words(twin.t, plan) : apply_words(twin.t, plan, twin.bundle_flags()), calls);
    EXPECT_EQ(logged.status, 0) << logged.out << logged.err;
    std::string landing = "renameat " + twin.t + "/config.toml";
    if (stop == Stop::after_last_change) {
        landing = (remove_operation ? "unlinkat " : "renameat ") + twin.t + "/skills/review/SKILL.md";
    }
    if (stop == Stop::while_finishing) landing = "renameat " + twin.ledger();
    return vss::testing::kill_point_after(calls, landing);
}

class ForwardWayOut : public ::testing::TestWithParam<Row> {};

TEST_P(ForwardWayOut, SomeRequestTheTextsNameSettlesTheTargetAndTheUsersBytesAreWhole) {
    const State& state = *GetParam().state;
    const Stop stop = GetParam().stop;
    WayOut f;
    f.write_user_files();
    const ApprovedPlan plan = plan_operation(f, state.remove_operation);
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
        ASSERT_TRUE(crashed(run_program_crashing_at(same, kill_point_after(stop, state.remove_operation))));
    }
    state.arrange(f);
    if (::testing::Test::HasFatalFailure()) return;

    // The gate names the forward requests and recovery; recovery settles what no open
    // operation owns, and names the forward requests for an operation that is open.
    const bool journaled = exists(f.journal());
    const std::string transaction = f.state_dir() + "/transaction";
    const std::string gate = run_quiet(plan_words(f.t, "backup")).out;
    const std::string recovered = run_quiet(recover_words(f.t)).out;
    if (journaled) {
        EXPECT_EQ(gate, refusal_line("recovery_required", "operation " + operation_id +
                                                              " is journaled as prepared by forward configuration" +
                                                              GATE_WAY_OUT));
        if (state.unowned) {
            EXPECT_EQ(recovered, UNOWNED_SETTLED);
        } else {
            EXPECT_EQ(recovered, refusal_line("recovery_required",
                                              "operation " + operation_id +
                                                  " is journaled as prepared by forward configuration; recovery does "
                                                  "not resolve it: " + WAY_OUT));
        }
    } else if (exists(transaction)) {
        EXPECT_EQ(gate, refusal_line("recovery_required", "a transaction directory remains at " + transaction +
                                                              GATE_WAY_OUT));
        EXPECT_EQ(recovered, refusal_line("recovery_required", "a forward configuration transaction remains at " +
                                                                   transaction + "; recovery does not resolve it: " +
                                                                   WAY_OUT));
    } else {
        EXPECT_NE(text_member(answer_of(RunResult{gate, "", 0, 0}), "reason"), "recovery_required") << gate;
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
            // the provider state or the ledger.
            settled = run_quiet(cancel);
            EXPECT_EQ(settled.out, store_answer("cancelled", plan)) << settled.err;
            if (state.put_back) state.put_back(f);
            break;
        case Settle::refused_until_put_back: {
            const std::string expected =
                state.changed != nullptr
                    ? refusal_line("stale", (f.*state.changed)() + " was changed while forward configuration "
                                                                   "operation " + operation_id +
                                                " was open; put it back as it was, or remove it so that the "
                                                "operation writes it anew, then run the same request again")
                    : refusal_line("recovery_required", (f.*state.stray)() + " was not staged by forward "
                                                                                 "configuration operation " +
                                                            operation_id + "; remove it, then run the same request "
                                                                           "again");
            // Refused before anything of the target changed; so is --cancel of an operation
            // only prepared, until the stray entry is gone.
            const auto files = target_files(f.t);
            EXPECT_EQ(run_quiet(same).out, expected);
            EXPECT_EQ(run_quiet(same).out, expected);
            EXPECT_EQ(target_files(f.t), files);
            if (stop == Stop::prepared && state.changed == nullptr) {
                EXPECT_EQ(run_quiet(cancel).out, expected);
            }
            state.put_back(f);
            if (::testing::Test::HasFatalFailure()) return;
            settled = run_quiet(same);
            break;
        }
    }
    ASSERT_EQ(settled.status, 0) << settled.out << settled.err;
    const bool cancelled = state.settle == Settle::cancel;
    const bool unrecorded = (state.name == "state_directory_removed" || state.unowned) && stop != Stop::prepared;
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
    if (state.remove_operation && !cancelled) {
        // The remove carried out what it was admitted with, the ledger there: the owned
        // keys went, every byte of the user's stayed, and both records are written anew.
        EXPECT_EQ(read_file(f.t + "/config.toml"), USER_TOML);
        EXPECT_EQ(read_file(f.hooks()), USER_JSON);
        EXPECT_FALSE(exists(f.t + "/skills/review/SKILL.md"));
        EXPECT_EQ(read_file(f.ledger()), "{}");
        EXPECT_TRUE(exists(f.provider_state()));
    }
    EXPECT_FALSE(exists(transaction));
    EXPECT_FALSE(exists(f.journal()));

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
    EXPECT_FALSE(exists(transaction));
    EXPECT_FALSE(exists(f.journal()));
}

INSTANTIATE_TEST_SUITE_P(Forward, ForwardWayOut, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row_info) {
                             return row_info.param.state->name + "_" + stop_name(row_info.param.stop);
                         });

// A transaction directory that no operation owns (made by hand, or left by one whose store
// is gone) stops planning until recovery or the next forward operation removes it; it holds
// only what the program makes there, or the entry of anyone else's is named until the
// user removes it. Either way a plan made before it appeared is then applied, whole.
struct Leftover {
    std::string name;
    bool user_entry;    // a file of the user's in it, else the journal's staging file
    bool via_recovery;  // recovery removes it, else the apply of the plan
};

class UnownedStage : public ::testing::TestWithParam<Leftover> {};

TEST_P(UnownedStage, RecoveryOrTheNextForwardOperationRemovesIt) {
    const Leftover& leftover = GetParam();
    WayOut f;
    f.write_user_files();
    ASSERT_EQ(f.apply(f.plan_forward("install", f.install_recipe())).status, 0);
    const ApprovedPlan next = f.plan_forward("install", f.install_recipe("next"));
    const std::string transaction = f.state_dir() + "/transaction";
    make_dirs(transaction);
    write_file(leftover.user_entry ? f.stray() : transaction + "/guard", "{\"backup_ref\":");

    EXPECT_EQ(run_quiet(plan_words(f.t, "backup")).out,
              refusal_line("recovery_required", "a transaction directory remains at " + transaction + GATE_WAY_OUT));
    const std::string named =
        refusal_line("recovery_required", f.stray() + " was not staged by any open forward configuration operation; "
                                                      "remove it, then run the same request again");
    const std::vector<std::string> request =
        leftover.via_recovery ? recover_words(f.t) : apply_words(f.t, next, f.bundle_flags());
    if (leftover.user_entry) {
        EXPECT_EQ(run_quiet(request).out, named);
        EXPECT_EQ(read_file(f.stray()), "{\"backup_ref\":");
        ASSERT_EQ(std::remove(f.stray().c_str()), 0);
    }
    RunResult settled = run_quiet(request);
    if (leftover.via_recovery) {
        EXPECT_EQ(settled.out, UNOWNED_SETTLED);
        settled = f.apply(next);
    }
    EXPECT_EQ(text_member(answer_of(settled), "state"), "verified") << settled.out << settled.err;
    EXPECT_EQ(read_file(f.t + "/config.toml"), installed_toml("next"));
    EXPECT_EQ(read_file(f.hooks()), installed_json("next"));
    EXPECT_EQ(read_file(f.t + "/skills/review/SKILL.md"), "Review next.\n");
    EXPECT_FALSE(exists(transaction));
    EXPECT_FALSE(exists(f.state_dir() + "/journal.json"));
}

INSTANTIATE_TEST_SUITE_P(Forward, UnownedStage,
                         ::testing::Values(Leftover{"guard_removed_by_recovery", false, true},
                                           Leftover{"guard_removed_by_the_next_operation", false, false},
                                           Leftover{"users_file_named_by_recovery", true, true},
                                           Leftover{"users_file_named_by_the_next_operation", true, false}),
                         [](const ::testing::TestParamInfo<Leftover>& leftover_info) {
                             return leftover_info.param.name;
                         });

}  // namespace
}  // namespace vss::testing::forward_way_out_test
