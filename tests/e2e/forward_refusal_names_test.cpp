// Refusals of the forward road that meet a state only the user can mend name the file and
// the way out that works. A shared settings file the user left broken after a forward
// install wrote it: the same request finishes around it, and a new forward plan (the next
// release, or a removal) is refused naming the file, until it is mended. A ledger of owned
// keys left without the provider state file: the terminal's changes name only what settles
// that, and each way out they name then works.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "e2e/forward_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::forward_refusal_names_test {
namespace {

const std::string PREFIX = "vesk-setup-system: ";

struct Broken {
    std::string name;
    std::string file;
    std::pair<std::string, std::string> breaking;  // the edit left half done
    std::string format;                            // as the refusal names it
};

const Broken BROKEN[] = {
    {"config", ACC_CONFIG, {"model = \"mine\"\n", "model = \n"}, "TOML"},
    {"agent", ACC_AGENT, {"\"mine\": 1", "\"mine\": [1"}, "JSON"},
};

struct Next {
    std::string name;
    bool removes;
    std::string wanted;  // what the refusal says the file must be, after the format
};

const Next NEXT[] = {
    {"next_release", false, "document vesk can be written into"},
    {"removal", true, "document the keys this setup wrote can be taken out of"},
};

class ForwardBrokenFile : public ::testing::TestWithParam<std::tuple<Broken, Next>> {};

void PrintTo(const Broken& broken, std::ostream* out) { *out << broken.name; }
void PrintTo(const Next& next, std::ostream* out) { *out << next.name; }

TEST_P(ForwardBrokenFile, IsNamedUntilMendedThenThePlanIsAdmitted) {
    const auto& [broken, next] = GetParam();
    AccTarget f;
    f.write_users_files();
    const std::vector<std::string> same = f.install_words();
    ASSERT_TRUE(crashed(run_program_crashing_at(same, acc_install_kill_point_once_landed(broken.file))));
    f.edit(broken.file, broken.breaking);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string left = read_file(f.path(broken.file));

    // The same request finishes around the file, which stays as the user left it.
    RunResult finished = run_quiet(same);
    ASSERT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out << finished.err;
    EXPECT_EQ(read_file(f.path(broken.file)), left);
    EXPECT_EQ(f.current(ACC_SKILL), AccTarget::skill_bytes());

    const std::string refused = refusal_line(
        "stale", f.path(broken.file) + " does not parse as a " + broken.format + " " + next.wanted +
                     "; mend it, then plan again");
    const auto plan_next = [&] {
        return next.removes ? f.forward_plan_words("remove") : f.forward_plan_words("install", f.recipe("next"));
    };
    EXPECT_EQ(run_quiet(plan_next()).out, refused);
    EXPECT_EQ(run_quiet(plan_next()).out, refused);

    f.edit(broken.file, {broken.breaking.second, broken.breaking.first});
    if (::testing::Test::HasFatalFailure()) return;
    const ApprovedPlan plan = next.removes ? f.plan_forward("remove") : f.plan_forward("install", f.recipe("next"));
    RunResult applied = f.apply(plan, {}, !next.removes);
    ASSERT_EQ(text_member(answer_of(applied), "state"), "verified") << applied.out << applied.err;
    EXPECT_TRUE(f.shows_effects(!next.removes, "next"));
    EXPECT_NE(f.current(ACC_CONFIG).value_or("").find("model = \"mine\"\n"), std::string::npos);
    EXPECT_NE(f.current(ACC_AGENT).value_or("").find("\"mine\": 1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Forward, ForwardBrokenFile, ::testing::Combine(::testing::ValuesIn(BROKEN), ::testing::ValuesIn(NEXT)),
                         [](const auto& row_info) {
                             return std::get<0>(row_info.param).name + "_broken_then_" +
                                    std::get<1>(row_info.param).name;
                         });

// The ledger records keys while the provider state file is gone: nothing tells which other
// files forward configuration wrote, so a forward removal is refused too. The terminal's
// changes name what the forward refusal names, and no request that is refused in turn; once
// the provider state file is back, they name the forward removal, which then works; once
// the ledger is removed instead, the keys stay in their files as the user's and the
// terminal's change goes through.
TEST(ForwardLedgerWithoutState, TheTerminalNamesOnlyTheWayOutThatWorks) {
    struct Way {
        std::string name;
        bool put_state_back;
    };
    for (const Way& way : {Way{"provider_state_put_back", true}, Way{"ledger_removed", false}}) {
        SCOPED_TRACE(way.name);
        AccTarget f;
        f.write_users_files();
        RunResult installed = run_quiet(f.install_words());
        ASSERT_EQ(text_member(answer_of(installed), "state"), "verified") << installed.out;
        const std::string state = f.path(STATE_FILE);
        const std::string ledger = f.state_dir() + "/written-fields.json";
        const std::string kept = f.files.join("state.json");
        ASSERT_EQ(std::rename(state.c_str(), kept.c_str()), 0);

        RunOptions options;
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
        const std::string gone = state + " is gone while " + ledger +
                                 " records keys this provider owns; put the provider state file back as it was, or "
                                 "remove the ledger to leave those keys in their files as your own, then plan again";
        const auto files = target_files(f.t);
        for (const char* setup : {"minimal", "quarn-builder"}) {
            SCOPED_TRACE(setup);
            RunResult r = run_program({"install", setup, "--target", f.t}, options);
            EXPECT_EQ(r.err, PREFIX + "stale: " + gone + "\n");
            EXPECT_EQ(r.status, 1);
        }
        // The forward removal is refused in the same words.
        EXPECT_EQ(run_quiet(f.forward_plan_words("remove")).out, refusal_line("stale", gone));
        EXPECT_EQ(target_files(f.t), files);

        if (way.put_state_back) {
            ASSERT_EQ(std::rename(kept.c_str(), state.c_str()), 0);
            RunResult r = run_program({"install", "minimal", "--target", f.t}, options);
            EXPECT_NE(r.err.find("a forward removal withdraws them"), std::string::npos) << r.err;
            RunResult removed = f.apply(f.plan_forward("remove"), {}, false);
            ASSERT_EQ(text_member(answer_of(removed), "state"), "verified") << removed.out << removed.err;
            EXPECT_TRUE(f.shows_effects(false));
        } else {
            ASSERT_EQ(std::remove(ledger.c_str()), 0);
            RunResult r = run_program({"install", "quarn-builder", "--target", f.t}, options);
            EXPECT_EQ(r.status, 0) << r.err;
            // The keys stay in their files, now the user's.
            EXPECT_NE(f.current(ACC_CONFIG).value_or("").find("[vesk]"), std::string::npos);
            EXPECT_NE(f.current(ACC_AGENT).value_or("").find("\"vesk\""), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vss::testing::forward_refusal_names_test
