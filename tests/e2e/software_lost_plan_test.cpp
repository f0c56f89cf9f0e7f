// An interrupted software request whose plan file is gone, as a user meets it through the
// program that pins the stand-in harness: the pending text names the plan made again for
// it, that plan is made (its operation id, operation and version; a new expiry), and its
// apply finishes the request, while its --cancel ends an update or a removal that has
// changed nothing but its stage and otherwise names the same way out.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::software_lost_plan_test {
namespace {

const std::string OPERATION_ID = "lost_plan_op";
const std::string MADE_AGAIN = "apply its plan again to finish it (or, where that plan file is lost, a plan of the "
                               "same operation and version made again with --operation-id lost_plan_op)";

struct Case {
    std::string name;
    std::function<void(const std::string& prefix)> arrange;
    std::string operation;
    std::string version;
    // Where the request is killed, given its uninterrupted run's calls (1-based).
    std::function<std::size_t(const std::vector<std::string>&)> kill;
    // The first bytes of what the plan made again answers with --cancel; empty for an
    // install, which is never cancelled, and where nothing is left pending.
    std::string cancelled;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::size_t first_call_naming(const std::vector<std::string>& calls, const std::string& part) {
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        if (calls[k - 1].contains(part)) return k;
    }
    return 0;
}

std::size_t last_call(const std::vector<std::string>& calls) { return calls.size(); }

void nothing(const std::string&) {}

const std::string CANCELLED = R"({"state":"cancelled",)";
const std::string REFUSED = R"({"state":"refused","rejected":true,"reason":"recovery_required")";

std::vector<Case> lost_plan_cases() {
    auto first_incoming = [](const std::vector<std::string>& calls) { return first_call_naming(calls, "/.incoming-vesk-"); };
    auto first_removing = [](const std::vector<std::string>& calls) { return first_call_naming(calls, "/.removing-vesk-"); };
    return {
        {"install into a new prefix, first call of its stage", nothing, "software_install", "1.0.52", first_incoming, ""},
        {"install into a new prefix, last call", nothing, "software_install", "1.0.52", last_call, ""},
        {"update, first call of its stage", one_version_exposed, "software_update", "1.0.52", first_incoming, CANCELLED},
        {"update, last call", one_version_exposed, "software_update", "1.0.52", last_call, ""},
        {"removal, first call of its move", both_versions_newer_exposed, "software_remove", "1.0.49", first_removing,
         CANCELLED},
        // Its tree moved aside: no longer cancellable, only finished.
        {"removal, its tree moved aside", both_versions_newer_exposed, "software_remove", "1.0.49",
         [](const std::vector<std::string>& calls) { return first_call_naming(calls, "/.removing-vesk-") + 1; }, REFUSED},
        {"removal, last call", both_versions_newer_exposed, "software_remove", "1.0.49", last_call, ""},
    };
}

// The plan of the case's request under its one operation id (each made anew: a new expiry).
core::json::Value plan_of(SoftwareWorld& w, const Case& c) {
    return w.plan(c.operation, {"--software-version", c.version, "--operation-id", OPERATION_ID});
}

std::vector<std::string> download_of(SoftwareWorld& w, const Case& c) {
    if (c.operation == "software_remove") return {};
    return {"--software-artifact", w.artifact_of(c.version)};
}

// Every plan file the world wrote, as a closed terminal or a reboot takes them.
void lose_plan_files(SoftwareWorld& w) {
    for (const auto& entry : std::filesystem::directory_iterator(w.dir.path())) {
        if (entry.path().filename().string().starts_with("plan-")) std::filesystem::remove(entry.path());
    }
}

// What the program stages in bin while it points the command there.
std::vector<std::string> staged_in_bin(const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(prefix + "/bin", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".vesk.incoming-")) found.push_back(name);
    }
    return found;
}

class SoftwareLostPlan : public ::testing::TestWithParam<Case> {};

TEST_P(SoftwareLostPlan, IsMadeAgainAndFinishesOrCancelsTheOperation) {
    const Case& c = GetParam();
    SoftwareWorld w;
    auto arrange = [&] {
        if (exists(w.prefix)) std::filesystem::remove_all(w.prefix);
        c.arrange(w.prefix);
    };
    std::size_t k = 0;
    // The request killed at its point, its plan file then gone.
    auto interrupt = [&]() -> bool {
        arrange();
        const std::vector<std::string> request = w.apply_words_of(plan_of(w, c), download_of(w, c));
        if (k == 0) {
            std::vector<std::string> calls;
            if (run_program_logging_calls(request, calls, fixture_options()).status != 0) return false;
            k = c.kill(calls);
            arrange();
        }
        const bool killed = k > 0 && crashed(run_program_crashing_at(request, k, fixture_options()));
        lose_plan_files(w);
        return killed;
    };
    ASSERT_TRUE(interrupt());

    const RunResult listed = run_program({"software", "--prefix", w.prefix}, w.options);
    if (listed.out.contains("Pending:")) {
        EXPECT_TRUE(listed.out.contains("(operation_id " + OPERATION_ID + "); " + MADE_AGAIN)) << listed.out;
        // Another request is still refused while it is pending.
        const RunResult other = run_program(
            with_options(plan_words(w.target, "software_install"),
                         {"--prefix", w.prefix, "--software-version", "1.0.49", "--operation-id", "other_op"}),
            w.options);
        EXPECT_TRUE(other.out.contains("a software operation is pending under " + w.prefix)) << other.out;
    }

    if (!c.cancelled.empty()) {
        const RunResult cancel = w.apply(plan_of(w, c), {"--cancel"});
        EXPECT_TRUE(cancel.out.starts_with(c.cancelled)) << cancel.out << cancel.err;
        if (c.cancelled == CANCELLED) {
            EXPECT_TRUE(store_settled(w.prefix));
            EXPECT_EQ(staged_in_bin(w.prefix), std::vector<std::string>{});
            EXPECT_FALSE(run_program({"software", "--prefix", w.prefix}, w.options).out.contains("Pending"));
            // Interrupted again, to be finished this time.
            ASSERT_TRUE(interrupt());
        } else {
            EXPECT_TRUE(cancel.out.contains("it can no longer be cancelled: " + MADE_AGAIN)) << cancel.out;
        }
    }

    const RunResult finished = w.apply(plan_of(w, c), download_of(w, c));
    EXPECT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out << finished.err;
    EXPECT_TRUE(store_settled(w.prefix));
    EXPECT_EQ(staged_in_bin(w.prefix), std::vector<std::string>{});
    const RunResult after = run_program({"software", "--prefix", w.prefix}, w.options);
    EXPECT_FALSE(after.out.contains("Pending")) << after.out;
    const std::string runs = c.operation == "software_remove" ? "1.0.52" : c.version;
    EXPECT_TRUE(after.out.contains(w.prefix + "/bin/vesk runs " + runs)) << after.out;
    if (c.operation == "software_remove") {
        EXPECT_FALSE(exists(w.prefix + "/1.0.49"));
    }
}

INSTANTIATE_TEST_SUITE_P(Software, SoftwareLostPlan, ::testing::ValuesIn(lost_plan_cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name;
                             for (const char ch : param.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace vss::testing::software_lost_plan_test
