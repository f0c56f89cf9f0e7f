// A forward change is landed only when its bytes are in place. A forward install over the
// user's config.toml and agents/acc.jsonc (the setup owns `vesk` in both and writes
// skills/acc/SKILL.md whole), a forward remove of it, and an install first prepared are
// each killed at every file-changing call that leaves files of its own once the user has
// acted (distinct_points); then the user does what may be done to what the program keeps
// in its state directory: removes the staging files by hand; moves the state directory
// away and copies it back (every entry with a new inode), then removes each entry the
// same request names, as it says; or removes the transaction directory, which is then
// made again, on a new inode number or, where the file system gives it back, on the old
// one. The same request then answers as an uninterrupted run does, and the target shows
// that request's own effects, byte for byte: the owned key in both files and the skill with
// its bytes (for the remove, the user's files without the key and no skill), the ledger and
// the provider state as the uninterrupted run writes them, nothing left in the state
// directory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/forward_fixture.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::forward_landed_test {
namespace {

using Tree = std::map<std::string, std::string>;

class Landed : public AccTarget {
public:
    using AccTarget::AccTarget;
    void save_template() const { saved.save(t); }
    void reset_from_template() const { saved.put_back(t); }

    // Takes an entry from its name into the test's own files, still linked, so that
    // whatever is made at the name next cannot be given its inode number.
    void take_away(const std::string& entry) {
        const std::string away = files.join("taken-" + std::to_string(++taken));
        ASSERT_EQ(std::rename(entry.c_str(), away.c_str()), 0) << entry;
    }

    TargetTemplate saved;
    std::vector<std::string> prepare_words;
    int taken = 0;
};

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Operation {
    std::string name;
    // Brings the target to where the request starts and returns its words.
    std::function<std::vector<std::string>(Landed&)> arrange;
    bool prepared = false;  // prepared afresh before each run
    bool removes = false;   // takes the setup off again
};

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.name; }

std::vector<std::string> install(Landed& f) {
    f.write_users_files();
    return f.install_words();
}

const Operation OPERATIONS[] = {
    {"install", install},
    {"remove",
     [](Landed& f) {
         RunResult installed = run_quiet(install(f));
         EXPECT_EQ(text_member(answer_of(installed), "state"), "verified") << installed.out << installed.err;
         return apply_words(f.t, f.plan_forward("remove"));
     },
     false, true},
    {"prepared_install",
     [](Landed& f) {
         std::vector<std::string> words = install(f);
         f.prepare_words = words;
         f.prepare_words.push_back("--prepare");
         return words;
     },
     true},
};

// What the user does to the state directory once the request was killed. `false`: there
// is nothing of the kind to do at this point (no transaction directory, or a directory
// made again that the file system did not give the old number).
enum class Action { staging_removed, state_copied_back, transaction_made_anew, transaction_made_on_its_number };

std::string action_name(Action action) {
    switch (action) {
        case Action::staging_removed: return "staging_files_removed";
        case Action::state_copied_back: return "state_directory_copied_back";
        case Action::transaction_made_anew: return "transaction_made_again_anew";
        case Action::transaction_made_on_its_number: return "transaction_made_again_on_its_number";
    }
    return "";
}

void PrintTo(Action action, std::ostream* out) { *out << action_name(action); }

bool act(Landed& f, Action action) {
    const std::string transaction = f.transaction();
    switch (action) {
        case Action::staging_removed: {
            // Also where nothing is staged: the point stands for the later ones that differ
            // from it only in staging files (distinct_points).
            if (!exists(transaction)) return false;
            for (const std::string& name : names_in(transaction)) {
                EXPECT_EQ(std::remove((transaction + "/" + name).c_str()), 0) << name;
            }
            return true;
        }
        case Action::state_copied_back: {
            if (!exists(f.state_dir())) return false;
            const std::string away = f.files.join("state-" + std::to_string(++f.taken));
            EXPECT_EQ(std::rename(f.state_dir().c_str(), away.c_str()), 0);
            copy_tree(away, f.state_dir());
            return true;
        }
        case Action::transaction_made_anew:
            if (!exists(transaction)) return false;
            f.take_away(transaction);
            return true;
        case Action::transaction_made_on_its_number: {
            if (!exists(transaction)) return false;
            const ino_t before = inode_of(transaction);
            remove_tree(transaction);
            EXPECT_EQ(::mkdir(transaction.c_str(), 0777), 0);
            if (inode_of(transaction) == before) return true;
            // Not given back: the program makes it again itself (the anew rows).
            remove_tree(transaction);
            return false;
        }
    }
    return false;
}

// The runs of the sweep spare the flushes: a process killed loses nothing the kernel holds,
// so no run need wait for the disk.
RunOptions spared() {
    RunOptions options;
    options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    return sparing_flushes(options);
}

RunResult run_spared(const std::vector<std::string>& words) { return run_program_preloaded(words, spared()); }

// The same request run until it answers other than by naming an entry of the transaction
// directory it did not stage; each entry it names is removed, as it says.
RunResult run_removing_named_entries(Landed& f, const std::vector<std::string>& same, const std::string& id) {
    const std::string prefix = f.transaction() + "/";
    const std::string suffix = " was not staged by forward configuration operation " + id +
                               "; remove it, then run the same request again";
    for (int round = 0;; ++round) {
        RunResult r = run_spared(same);
        auto answer = core::json::parse(r.out);
        if (!answer || text_member(*answer, "state") != "refused") return r;
        const std::string detail = text_member(*answer, "detail");
        if (!detail.starts_with(prefix) || !detail.ends_with(suffix) || round > 8) return r;
        const std::string named = detail.substr(0, detail.size() - suffix.size());
        EXPECT_TRUE(exists(named)) << named;
        remove_tree(named);
    }
}

// The operation id of the plan an apply's words name.
std::string operation_id_of(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--plan") return text_member(*core::json::parse(read_file(words[i + 1])), "operation_id");
    }
    ADD_FAILURE() << "no --plan among the words";
    return "";
}

// The kill points that tell apart what the user's action meets, by the uninterrupted run's
// log. A kill at point k stops the run before its k-th call, so k and k + 1 leave the same
// files where the k-th call changes nothing the next run can see (a flush), or only what
// the action takes away (an entry below the transaction directory, for the actions that
// remove them all). Of the calls of one commit of the forward store (from the making of
// its rollback journal to the journal's removal, which commits it), the first, the last
// before the removal and the removal itself stand for all: a kill at any call between
// leaves a store that the next open rolls back to what the first leaves. And where the
// action has nothing to act on (no transaction directory, for the actions on it;
// `transaction_at_start` says whether the request starts with one), there is nothing to
// check.
std::vector<bool> distinct_points(const std::vector<std::string>& log, const std::string& state_dir,
                                  bool transaction_at_start, Action action) {
    const std::string transaction = state_dir + "/transaction";
    const std::string store_journal = state_dir + "/forward/records.sqlite3-journal";
    const bool takes_staging_away = action != Action::state_copied_back;
    std::vector<bool> distinct(log.size() + 2, true);
    bool transaction_there = transaction_at_start;
    std::size_t commit_start = 0;  // the point of the journal's making, in a commit
    for (std::size_t k = 1; k <= log.size(); ++k) {
        const std::string& call = log[k - 1];  // the call a kill at k stops before
        if (takes_staging_away && !transaction_there) distinct[k] = false;
        if (call == "openat " + store_journal && commit_start == 0) commit_start = k;
        if (call == "unlinkat " + store_journal && commit_start != 0) {
            for (std::size_t between = commit_start + 1; between + 1 < k; ++between) distinct[between] = false;
            commit_start = 0;
        }
        const std::string path = call.substr(call.find(' ') + 1);
        const bool below_transaction = path.starts_with(transaction + "/");
        if (call.starts_with("fsync ") || (takes_staging_away && below_transaction)) distinct[k + 1] = false;
        if (call == "mkdirat " + transaction) transaction_there = true;
        if (call == "unlinkat " + transaction) transaction_there = false;
    }
    return distinct;
}

constexpr int SHARDS = 4;

class ForwardLandedOnlyInPlace
    : public ::testing::TestWithParam<std::tuple<Operation, Action, int>> {};

TEST_P(ForwardLandedOnlyInPlace, TheSameRequestAnswersOnlyWhatTheTargetShows) {
    const auto& [operation, action, shard_number] = GetParam();
    const std::size_t shard = static_cast<std::size_t>(shard_number);
    // A memory file system never gives an inode number back: these rows go where one does.
    const bool on_its_number = action == Action::transaction_made_on_its_number;
    if (on_its_number && number_reusing_base().empty()) {
        GTEST_SKIP() << "no file system here gives a directory made again its inode number back, so the "
                        "transaction directory cannot be made again on its own number; the state that leaves (the "
                        "stage's recorded identity, its staging files gone) is checked by construction in the "
                     << action_name(Action::staging_removed) << " rows";
    }
    Landed f(on_its_number ? number_reusing_base() : std::string());
    const std::vector<std::string> same = operation.arrange(f);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string id = operation_id_of(same);
    f.save_template();
    const auto prepare = [&] {
        if (!operation.prepared) return;
        RunResult prepared = run_spared(f.prepare_words);
        ASSERT_EQ(text_member(answer_of(prepared), "state"), "prepared") << prepared.out << prepared.err;
    };

    prepare();
    RunResult uninterrupted = run_quiet(same);
    ASSERT_EQ(text_member(answer_of(uninterrupted), "state"), "verified") << uninterrupted.out << uninterrupted.err;
    const Tree after = forward_tree(f.t);
    // The request's own effects, which every row must show.
    ASSERT_TRUE(f.shows_effects(!operation.removes));

    std::vector<std::string> log;
    f.reset_from_template();
    prepare();
    const bool transaction_at_start = exists(f.transaction());
    RunResult logged = run_program_logging_calls(same, log, spared());
    ASSERT_EQ(logged.status, 0) << logged.out << logged.err;
    const std::vector<bool> distinct = distinct_points(log, f.state_dir(), transaction_at_start, action);
    std::vector<std::size_t> candidates;  // the distinct points, each standing for its call
    for (std::size_t k = 1; k <= log.size(); ++k) {
        if (distinct[k]) candidates.push_back(k);
    }
    const KillSweep sweep{.calls = log,
                          .points = candidates,
                          .offset = sweep_offset(operation.name + action_name(action)),
                          .share = shard,
                          .shares = static_cast<std::size_t>(SHARDS),
                          .end = SweepEnd::every_call_kills,
                          .run_at =
                                  [&](std::size_t k) {
                                      f.reset_from_template();
                                      prepare();
                                      return run_program_crashing_at(same, k, spared());
                                  }};
    if (kill_points_dealt(sweep) == 0) {
        GTEST_SKIP() << "of " << candidates.size() << " distinct kill points, this build's sample leaves none to shard "
                     << shard;
    }
    int checked = 0;
    run_kill_sweep(sweep, [&](std::size_t, const RunResult&) {
        if (!act(f, action)) return;
        SCOPED_TRACE("then " + action_name(action));
        ++checked;
        RunResult again = action == Action::state_copied_back ? run_removing_named_entries(f, same, id)
                                                              : run_spared(same);
        EXPECT_EQ(again.out, uninterrupted.out) << again.err;
        EXPECT_EQ(forward_tree(f.t), after);
        EXPECT_FALSE(exists(f.transaction()));
        EXPECT_FALSE(exists(f.state_dir() + "/journal.json"));
    });
    RecordProperty("kill_points_checked", checked);
    if (action != Action::transaction_made_on_its_number) {
        EXPECT_GT(checked, 0);
    }
    if (checked == 0) {
        GTEST_SKIP() << "the file system never gave the transaction directory its number back at these kill points";
    }
}

struct SweepName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::get<0>(info.param).name + "_" + action_name(std::get<1>(info.param)) + "_shard" +
               std::to_string(std::get<2>(info.param));
    }
};

INSTANTIATE_TEST_SUITE_P(Forward, ForwardLandedOnlyInPlace,
                         ::testing::Combine(::testing::ValuesIn(OPERATIONS),
                                            ::testing::Values(Action::staging_removed, Action::state_copied_back,
                                                              Action::transaction_made_anew,
                                                              Action::transaction_made_on_its_number),
                                            ::testing::Range(0, SHARDS)),
                         SweepName());

}  // namespace
}  // namespace vss::testing::forward_landed_test
