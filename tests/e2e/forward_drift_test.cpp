// `status` and `diff` of a target a forward install configured name each file whose part
// the install wrote is not in place: a file it wrote whole that is gone or changed, an
// owned key gone from or changed in a shared file, a shared file left broken. The user's
// own items in a shared file, and a change of layout only, are not the setup's. A file the
// user changed after the install wrote it but before it finished is named too, though the
// recorded identity was measured over the user's version.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/forward_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::forward_drift_test {
namespace {

// The installed config.toml and agents/acc.jsonc, by the parts the rows edit.
const std::pair<std::string, std::string> CONFIG_VALUE = {"command = \"run\"", "command = \"other\""};
const std::pair<std::string, std::string> AGENT_VALUE = {"\"model\": \"run\"", "\"model\": \"other\""};

struct Drift {
    std::string name;
    std::function<void(const AccTarget&)> act;
    std::vector<std::string> named;  // the drift lines, "{path}: {what}"; none: the setup's part is in place
    std::string in_the_way;          // what diff adds after the list of what the provider owns
};

const Drift DRIFT[] = {
    {"untouched", [](const AccTarget&) {}, {}, ""},
    {"owned_key_removed",
     [](const AccTarget& t) { write_file(t.path(ACC_CONFIG), ACC_USER_CONFIG); },
     {"config.toml: vesk, which this setup wrote there, is missing"}, ""},
    {"owned_key_changed", [](const AccTarget& t) { t.edit(ACC_AGENT, AGENT_VALUE); },
     {"agents/acc.jsonc: vesk, which this setup wrote there, has changed"}, ""},
    {"owned_keys_changed_in_both", [](const AccTarget& t) {
         t.edit(ACC_CONFIG, CONFIG_VALUE);
         t.edit(ACC_AGENT, AGENT_VALUE);
     },
     {"agents/acc.jsonc: vesk, which this setup wrote there, has changed",
      "config.toml: vesk, which this setup wrote there, has changed"}, ""},
    {"shared_file_broken", [](const AccTarget& t) { t.edit(ACC_CONFIG, {"model = \"mine\"", "model = "}); },
     {"config.toml: no longer parses, so the keys this setup wrote there cannot be found"}, ""},
    {"shared_file_removed", [](const AccTarget& t) { std::filesystem::remove(t.path(ACC_AGENT)); },
     {"agents/acc.jsonc: missing"}, ""},
    {"whole_file_removed", [](const AccTarget& t) { std::filesystem::remove(t.path(ACC_SKILL)); },
     {"skills/acc/SKILL.md: missing"}, ""},
    {"whole_file_changed", [](const AccTarget& t) { write_file(t.path(ACC_SKILL), "Mine.\n"); },
     {"skills/acc/SKILL.md: changed since it was applied"}, ""},
    {"whole_file_made_a_directory", [](const AccTarget& t) {
         std::filesystem::remove(t.path(ACC_SKILL));
         std::filesystem::create_directory(t.path(ACC_SKILL));
     },
     {"skills/acc/SKILL.md: not a regular file"},
     "\nIn the way of the recorded setup, to be moved aside first:\n  {target}/skills/acc/SKILL.md (a directory, where "
     "it has a file)\n"},
    // Not the setup's: the user's own key, and the owned table written inline.
    {"users_own_items_and_layout_changed", [](const AccTarget& t) {
         t.edit(ACC_CONFIG, {"model = \"mine\"", "model = \"yours\""});
         t.edit(ACC_CONFIG, {"[vesk]\ncommand = \"run\"", "vesk = { command = \"run\" }"});
         t.edit(ACC_AGENT, {"\"mine\": 1", "\"mine\": 2"});
     },
     {}, ""},
};

std::string short_digest(const std::string& digest) { return digest.substr(0, 19); }

// What `status` and `diff` print for the installed target `t` whose identity digest is now
// `identity`, with the drift lines `named` (and, in diff, `in_the_way` after the list of
// what the provider owns).
class Reports {
public:
    Reports(const AccTarget& t, const std::string& identity, const std::vector<std::string>& named,
            const std::string& in_the_way = "") {
        const core::ProviderState state = recorded_state(t.t);
        const bool changed = short_digest(identity) != short_digest(state.target_identity_digest);
        const std::string setup = *state.setup_stable_id;
        status = "Target   " + std::filesystem::canonical(t.t).string() + "\nIdentity " + short_digest(identity) +
                 "\nSetup    " + setup + "\nApplied  operation " + state.operation_id + "\nDrift    ";
        if (!changed && named.empty()) {
            status += "none\n";
            diff = "The target matches the setup recorded in it.\n";
        } else {
            status += changed ? "the target has changed since it was applied\n" : "not all that was applied is in place\n";
            for (const std::string& line : named) status += "         " + line + "\n";
            status += "         run `diff` to see where\n";
            diff = changed ? "The target has changed since " + setup + " was applied.\n  recorded " +
                                 short_digest(state.target_identity_digest) + "\n  observed " + short_digest(identity) +
                                 "\n"
                           : "Not all that " + setup + " put in place is there.\n";
            if (!named.empty()) {
                diff += "\nWhat " + setup + " put there that is not in place:\n";
                for (const std::string& line : named) diff += "  " + line + "\n";
            }
            diff += "\nThis provider owns:\n";
            for (std::string_view name : core::harness_descriptor().managed_names) {
                diff += std::string(exists(t.path(std::string(name))) ? "  present  " : "  absent   ") +
                        std::string(name) + "\n";
            }
            std::string way = in_the_way;
            if (const std::size_t at = way.find("{target}"); at != std::string::npos) {
                way.replace(at, 8, std::filesystem::canonical(t.t).string());
            }
            diff += way;
        }
        status += "Backups  0\n";
    }

    std::string status;
    std::string diff;
};

// The identity digest the target's status shows, shortened as it shows it.
std::string shown_identity(const AccTarget& t) {
    const std::string out = run_quiet({"status", "--target", t.t}).out;
    const std::size_t at = out.find("Identity ");
    return at == std::string::npos ? std::string() : out.substr(at + 9, 19);
}

void expect_reports(const AccTarget& t, const Reports& expected) {
    RunResult status = run_quiet({"status", "--target", t.t});
    EXPECT_EQ(status.out, expected.status);
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.status, 0);
    RunResult diff = run_quiet({"diff", "--target", t.t});
    EXPECT_EQ(diff.out, expected.diff);
    EXPECT_EQ(diff.err, "");
    EXPECT_EQ(diff.status, 0);
}

class ForwardDrift : public ::testing::TestWithParam<Drift> {};

TEST_P(ForwardDrift, StatusAndDiffNameWhatIsNotInPlace) {
    const Drift& row = GetParam();
    AccTarget t;
    t.write_users_files();
    RunResult installed = run_quiet(t.install_words());
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const std::string recorded = recorded_state(t.t).target_identity_digest;
    row.act(t);
    // Every change but none changes the target's identity; the reports show which.
    const std::string identity = row.name == "untouched" ? recorded : shown_identity(t);
    if (row.name != "untouched") {
        EXPECT_NE(identity, short_digest(recorded));
    }
    expect_reports(t, Reports(t, identity, row.named, row.in_the_way));
}

// A file the install wrote that the user changed before the install finished stays as the
// user left it; the identity the install records is measured over it, and the reports
// still name it.
struct Interrupted {
    std::string name;
    std::string file;  // killed once the install's write of it has landed, then changed
    std::function<void(const AccTarget&)> act;
    std::string named;
};

const Interrupted INTERRUPTED[] = {
    {"whole_file_changed", ACC_SKILL, [](const AccTarget& t) { write_file(t.path(ACC_SKILL), "Mine.\n"); },
     "skills/acc/SKILL.md: changed since it was applied"},
    {"owned_key_removed", ACC_CONFIG, [](const AccTarget& t) { write_file(t.path(ACC_CONFIG), ACC_USER_CONFIG); },
     "config.toml: vesk, which this setup wrote there, is missing"},
};

class ForwardDriftBeforeTheEnd : public ::testing::TestWithParam<Interrupted> {};

TEST_P(ForwardDriftBeforeTheEnd, IsNamedThoughTheRecordedIdentityMatches) {
    const Interrupted& row = GetParam();
    AccTarget t;
    t.write_users_files();
    const std::vector<std::string> same = t.install_words();
    ASSERT_TRUE(crashed(run_program_crashing_at(same, acc_install_kill_point_once_landed(row.file))));
    row.act(t);
    const std::string left = read_file(t.path(row.file));
    RunResult finished = run_quiet(same);
    ASSERT_EQ(finished.status, 0) << finished.out << finished.err;
    EXPECT_EQ(text_member(answer_of(finished), "state"), "verified");
    EXPECT_EQ(read_file(t.path(row.file)), left);
    const std::string recorded = recorded_state(t.t).target_identity_digest;
    expect_reports(t, Reports(t, recorded, {row.named}));
}

INSTANTIATE_TEST_SUITE_P(Forward, ForwardDriftBeforeTheEnd, ::testing::ValuesIn(INTERRUPTED),
                         [](const auto& row_info) { return row_info.param.name; });

INSTANTIATE_TEST_SUITE_P(Forward, ForwardDrift, ::testing::ValuesIn(DRIFT),
                         [](const auto& row_info) { return row_info.param.name; });

// A report reads the forward store beside a run that changes the target: it holds the
// store's records lock shared for a moment, as this test does, and the change waits for it
// instead of failing. The remove is paused just before it opens the store's lock; the
// reading ends a moment after it goes on, most likely once the remove has met it; either
// way the remove must finish.
TEST(ForwardDriftReport, ReadingTheStoreDoesNotFailAChangeBesideIt) {
    const auto remove_words = [](AccTarget& t) {
        t.write_users_files();
        RunResult installed = run_quiet(t.install_words());
        EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
        return apply_words(t.t, t.plan_forward("remove"));
    };
    AccTarget twin;
    std::vector<std::string> calls;
    RunResult logged = run_program_logging_calls(remove_words(twin), calls);
    ASSERT_EQ(logged.status, 0) << logged.out << logged.err;
    const std::size_t lock_open =
        kill_point_after(calls, "openat " + twin.state_dir() + "/forward/records.lock") - 1;

    AccTarget t;
    const std::vector<std::string> words = remove_words(t);
    // Stopped again at its first wait, the change has met the reading: it is let go only then.
    RunOptions waiting;
    waiting.env["VSS_PAUSE_AT_WAIT"] = "1";
    PausedRun removing(words, lock_open, waiting);
    ASSERT_TRUE(removing.paused());
    const int lock = ::open((t.state_dir() + "/forward/records.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_SH | LOCK_NB), 0);
    const bool met = removing.pause_again();
    ::close(lock);
    const RunResult removed = removing.resume();
    ASSERT_TRUE(met) << removed.out << removed.err;
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(text_member(answer_of(removed), "state"), "verified");
    EXPECT_TRUE(t.shows_effects(false));
}

}  // namespace
}  // namespace vss::testing::forward_drift_test
