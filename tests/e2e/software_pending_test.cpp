// Work left pending in a prefix by an interrupted request, as a user meets it through the
// program that pins the stand-in harness: `software --prefix` names it and the requests
// that settle it, a new plan and a rollback are refused naming it and the same, and each
// request named settles it, after which the prefix takes new plans again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::software_pending_test {
namespace {

// The first call of the uninterrupted run whose line `is`, plus `after`.
std::size_t point_of(const std::vector<std::string>& calls, const std::function<bool(const std::string&)>& is,
                     std::size_t after = 0) {
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        if (is(calls[k - 1])) return k + after;
    }
    return 0;
}

struct Case {
    std::string name;
    std::function<void(const std::string& prefix)> arrange;
    // The interrupted request's words, given the world.
    std::function<std::vector<std::string>(SoftwareWorld&)> request;
    // Where it is killed, given its uninterrupted run's calls.
    std::function<std::size_t(const std::vector<std::string>&)> kill;
    std::string listing;  // {p} the prefix
    std::string pending;  // what the refusals name after "pending under {p}: "
    // The request that settles it (given the interrupted one's words), and its first line.
    std::function<std::vector<std::string>(const std::vector<std::string>&)> settle;
    std::string settled;
};

std::string expanded(std::string text, const std::string& prefix) {
    for (std::size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, prefix);
    return text;
}

std::vector<std::string> apply_of(SoftwareWorld& w, const std::string& operation, const std::string& version) {
    const core::json::Value plan = w.plan(operation, {"--software-version", version, "--operation-id", "pending_op"});
    std::vector<std::string> extra;
    if (operation != "software_remove") extra = {"--software-artifact", w.artifact_of(version)};
    return w.apply_words_of(plan, extra);
}

std::vector<std::string> the_same(const std::vector<std::string>& words) { return words; }
// The same plan applied with --cancel, which takes no download.
std::vector<std::string> cancelled(std::vector<std::string> words) {
    words.erase(std::find(words.begin(), words.end(), "--software-artifact"), words.end());
    words.push_back("--cancel");
    return words;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> pending_cases() {
    const std::string update_way_out =
        "apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id pending_op), or apply it with --cancel to end it where it has changed nothing";
    const std::string finish = "apply its plan again to finish it (or, where that plan file is lost, a plan of the same "
                               "operation and version made again with --operation-id pending_op)";
    return {
        {"an update admitted, nothing changed yet, then cancelled", one_version_exposed,
         [](SoftwareWorld& w) { return apply_of(w, "software_update", "1.0.52"); },
         // Its installation recorded, its stage not made yet.
         [](const std::vector<std::string>& calls) {
             return point_of(calls, [](const std::string& c) { return c.contains("/.incoming-vesk-"); });
         },
         "vesk under {p}:\n\n  * 1.0.49\n\n  {p}/bin/vesk runs 1.0.49\n\n"
         "  Pending: software_update of vesk 1.0.52 (operation_id pending_op); " + update_way_out + "\n",
         "software_update of vesk 1.0.52 (operation_id pending_op); " + update_way_out, cancelled,
         "{\"state\":\"cancelled\","},
        // Nothing of it in place yet: the listing has no version to show, and names it still.
        {"a first install admitted, its tree not yet in place, then applied again", [](const std::string&) {},
         [](SoftwareWorld& w) { return apply_of(w, "software_install", "1.0.52"); },
         [](const std::vector<std::string>& calls) {
             return point_of(calls, [](const std::string& c) { return c.contains("/.incoming-vesk-"); });
         },
         "No version of vesk is installed under {p}.\n\n"
         "  Pending: software_install of vesk 1.0.52 (operation_id pending_op); apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id pending_op)\n",
         "software_install of vesk 1.0.52 (operation_id pending_op); apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id pending_op)", the_same,
         "{\"state\":\"verified\","},
        // Its tree promoted: the version is the installation's, neither installed nor the user's.
        {"an install promoted, then applied again", one_version_exposed,
         [](SoftwareWorld& w) { return apply_of(w, "software_install", "1.0.52"); },
         [](const std::vector<std::string>& calls) {
             return point_of(calls, [](const std::string& c) { return c.starts_with("renameat ") && c.ends_with("/1.0.52"); }, 1);
         },
         "vesk under {p}:\n\n  * 1.0.49\n\n  {p}/bin/vesk runs 1.0.49\n\n"
         "  Pending: software_install of vesk 1.0.52 (operation_id pending_op); apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id pending_op)\n",
         "software_install of vesk 1.0.52 (operation_id pending_op); apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id pending_op)", the_same,
         "{\"state\":\"verified\","},
        // Its command pointed at its tree before the tree has its receipt: the listing says
        // what bin/vesk runs, as launch finds it.
        {"an update with its command pointed, then applied again", one_version_exposed,
         [](SoftwareWorld& w) { return apply_of(w, "software_update", "1.0.52"); },
         // After the last of its names in bin is renamed.
         [](const std::vector<std::string>& calls) {
             std::size_t last = 0;
             for (std::size_t k = 1; k <= calls.size(); ++k) {
                 if (calls[k - 1].starts_with("renameat ") && calls[k - 1].contains("/bin/")) last = k;
             }
             return last == 0 ? 0 : last + 1;
         },
         "vesk under {p}:\n\n    1.0.49\n\n  {p}/bin/vesk runs 1.0.52, which the pending operation has put in place\n\n"
         "  Pending: software_update of vesk 1.0.52 (operation_id pending_op); " + finish + "\n",
         "software_update of vesk 1.0.52 (operation_id pending_op); " + finish, the_same, "{\"state\":\"verified\","},
        {"a removal under way, then applied again", both_versions_newer_exposed,
         [](SoftwareWorld& w) { return apply_of(w, "software_remove", "1.0.49"); },
         [](const std::vector<std::string>& calls) {
             return point_of(calls, [](const std::string& c) { return c.contains("/.removing-vesk-"); }, 1);
         },
         // Its tree moved aside: it can no longer be cancelled, only finished.
         "vesk under {p}:\n\n  * 1.0.52\n\n  {p}/bin/vesk runs 1.0.52\n\n"
         "  Pending: software_remove of vesk 1.0.49 (operation_id pending_op); apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id pending_op)\n",
         "software_remove of vesk 1.0.49 (operation_id pending_op); apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id pending_op)", the_same,
         "{\"state\":\"verified\","},
        {"a rollback under way, then completed", both_versions_newer_exposed,
         [](SoftwareWorld& w) { return std::vector<std::string>{"rollback", "--to", "1.0.49", "--prefix", w.prefix}; },
         [](const std::vector<std::string>& calls) {
             return point_of(calls, [](const std::string& c) { return c.contains("/bin/"); });
         },
         "vesk under {p}:\n\n    1.0.49\n  * 1.0.52\n\n  {p}/bin/vesk runs 1.0.52\n\n"
         "  Pending: an interrupted rollback to 1.0.49; complete it with rollback --to 1.0.49 --prefix {p}\n",
         "an interrupted rollback to 1.0.49; complete it with rollback --to 1.0.49 --prefix {p}", the_same,
         "{p}/bin/vesk now runs 1.0.49."},
    };
}

// One test a case: each kills a request, so that each stays well within its limit under
// the sanitizer build.
class SoftwarePending : public ::testing::TestWithParam<Case> {};

TEST_P(SoftwarePending, IsNamedWithWhatSettlesItAndSettledSo) {
    const Case& c = GetParam();
    SoftwareWorld w;
    auto arrange = [&] {
        if (exists(w.prefix)) remove_tree(w.prefix);
        c.arrange(w.prefix);
    };
    arrange();
    const std::vector<std::string> request = c.request(w);
    std::vector<std::string> calls;
    ASSERT_EQ(run_program_logging_calls(request, calls, fixture_options()).status, 0);
    const std::size_t k = c.kill(calls);
    ASSERT_GT(k, 0u);
    arrange();
    ASSERT_TRUE(crashed(run_program_crashing_at(request, k, fixture_options())));

    const RunResult listed = run_program({"software", "--prefix", w.prefix}, w.options);
    EXPECT_EQ(listed.out, expanded(c.listing, w.prefix)) << listed.err;
    const std::string refusal =
        expanded("a software operation is pending under {p}: " + c.pending +
                     "; a new plan cannot recover or replace its recorded operation",
                 w.prefix);
    // A new plan is refused as its apply would be, in the same words.
    const RunResult other = run_program(
        with_options(plan_words(w.target, "software_install"),
                     {"--prefix", w.prefix, "--software-version", "1.0.49", "--operation-id", "other_op"}),
        w.options);
    EXPECT_EQ(other.out, refusal_line("provider_unavailable", refusal));
    if (!c.name.contains("rollback")) {
        const RunResult rollback = run_program({"rollback", "--to", "1.0.52", "--prefix", w.prefix}, w.options);
        EXPECT_EQ(rollback.err, "vesk-setup-system: recovery_required: " + refusal + "\n");
    }

    const RunResult settled = run_program(c.settle(request), w.options);
    EXPECT_TRUE(settled.out.starts_with(expanded(c.settled, w.prefix))) << settled.out << settled.err;
    EXPECT_TRUE(store_settled(w.prefix));
    const RunResult after = run_program({"software", "--prefix", w.prefix}, w.options);
    EXPECT_FALSE(after.out.contains("Pending")) << after.out;
    const RunResult next = w.apply(w.fresh_plan("software_install", {"--software-version", "1.0.49"}),
                                   {"--software-artifact", w.artifact_of("1.0.49")});
    EXPECT_EQ(text_member(answer_of(next), "state"), "verified") << next.out;
}

INSTANTIATE_TEST_SUITE_P(Software, SoftwarePending, ::testing::ValuesIn(pending_cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name;
                             for (const char ch : param.param.name.substr(0, param.param.name.find(','))) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace vss::testing::software_pending_test
