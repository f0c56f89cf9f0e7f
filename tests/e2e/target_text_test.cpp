// One target typed in several ways ("..", ".", doubled separators, a link on the way):
// every command that takes --target acts on the one directory they all name, and reports
// it as its report does: the text as typed, or the resolved path. A link as the last
// component stays refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/sys.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_world.hpp"
#include "support/bundle_builder.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::target_text_test {
namespace {

// These two constants stand in exact comparisons of whole reports, so the leading spaces and the
// line break count. Install, select, reinstall and remove share this line.
const std::string RECORDED_ONLY =
    "  only the files this provider recorded writing go; anything else under the same root is left alone\n";
// Adopt looks for the stamp under this name directly in the target; afterwards it is gone from
// there and the report gives its new place.
const std::string STAMP = "QUARN-VESK-BUILD-SETUP.json";

std::string slot(int n) {
    // Pads to twelve digits, so slot(1) is "slot-000000000001". An int has at most ten digits, so
    // for the small positive numbers used here the unsigned subtraction below cannot wrap.
    std::string digits = std::to_string(n);
    return "slot-" + std::string(12 - digits.size(), '0') + digits;
}

// A target text, built from the directory that holds the target "x" (and a link "via" to
// that directory itself).
struct Spelling {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    std::string name;
    // A function and not a finished text, because the list is built before any test has made its
    // temporary directory.
    std::function<std::string(const std::string& base)> text;
};

// With base /tmp/d each text leads to /tmp/d/x. The first needs x/sub to exist and the last needs
// the link "via"; SetUp makes both.
const std::vector<Spelling> SPELLINGS = {
    {"a_dot_dot_below_the_target", [](const std::string& base) { return base + "/x/sub/.."; }},
    {"out_of_the_target_and_back", [](const std::string& base) { return base + "/x/../x"; }},
    {"a_dot_and_a_trailing_separator", [](const std::string& base) { return base + "/x/./"; }},
    {"doubled_separators", [](const std::string& base) { return base + "//x//"; }},
    {"a_link_on_the_way", [](const std::string& base) { return base + "/via/x"; }},
};

std::string spelling_name(const ::testing::TestParamInfo<Spelling>& info) { return info.param.name; }
// GoogleTest finds this by argument lookup and prints the name in failure messages in place of the
// raw bytes of the struct.
void PrintTo(const Spelling& spelling, std::ostream* out) { *out << spelling.name; }

class TargetTexts : public ::testing::TestWithParam<Spelling> {
protected:
    void SetUp() override {
        // Makes x along with sub. Without sub, the text "x/sub/.." would pass through a directory
        // that does not exist.
        make_dirs(x + "/sub");
        // The link leads back to base itself, so base/via/x is x reached by a detour and the last
        // component is still a real directory.
        ASSERT_EQ(::symlink(base.c_str(), (base + "/via").c_str()), 0);
        typed = GetParam().text(base);
        // The two setups share no path. Selecting "other" over "base" must therefore take
        // skills/x/SKILL.md away as well as write skills/o/SKILL.md.
        make_setup("base", {{"AGENTS.md", "# base\n"}, {"skills/x/SKILL.md", "x"}});
        make_setup("other", {{"skills/o/SKILL.md", "o"}});
    }

    void make_setup(const std::string& id, const std::map<std::string, std::string>& content) {
        // The catalog lives in the second temporary directory, so it never shows up in the
        // snapshot taken of base.
        const std::string catalog = files.join("catalog/" + id);
        // The id is put into the JSON without escaping, so it must hold no quotes, backslashes or
        // control characters.
        write_file(catalog + "/setup.json", R"({"schema_version":1,"id":")" + id + R"(","description":"for tests"})");
        for (const auto& [path, bytes] : content) write_file(catalog + "/home/" + path, bytes);
    }

    RunResult run(const std::vector<std::string>& words) const {
        RunOptions options;
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = files.join("catalog");
        return run_program(words, options);
    }
    // The standard output of a command that must succeed.
    std::string ok(const std::vector<std::string>& words) const {
        // The checks are EXPECTs, so a failed command still returns its output and the caller's
        // comparison adds to the failure report.
        RunResult r = run(words);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // The JSON answer of a protocol command that must be answered as `state`.
    core::json::Value answered(const std::vector<std::string>& words, const std::string& state) const {
        RunResult r = run(words);
        EXPECT_EQ(r.status, 0) << r.err;
        core::json::Value answer = answer_of(r);
        EXPECT_EQ(text_member(answer, "state"), state) << r.out;
        return answer;
    }

    // Reads through the resolved path and not the typed one, so a run that recorded its state
    // somewhere else is noticed.
    core::ProviderState state() const { return recorded_state(x); }
    // Runs a catalog install, select or reinstall and checks its report, which names the
    // target as typed and the identity the run recorded.
    void expect_applied(const std::vector<std::string>& words, const std::string& id, int slot_number) const {
        // The command must run before state() is read below, as the identity compared is the one
        // this very run recorded. The report shows only the first 19 characters of the digest.
        const std::string report = ok(words);
        EXPECT_EQ(report, "Applied setup " + id + " to " + typed + ".\n" + RECORDED_ONLY +
                              "  previous state captured as " + slot(slot_number) + "\n  target identity now " +
                              state().target_identity_digest.substr(0, 19) + "\n");
    }
    // The plan a protocol caller approves, planned with the target as typed; `options` are
    // flag and value pairs.
    ApprovedPlan plan(const std::string& operation, const std::vector<std::string>& options = {}) {
        // The counter gives each plan a file of its own (plan1.json, plan2.json), so a test can
        // hold several approved plans at once.
        const ApprovedPlan approved = plan_to_file(with_options(plan_words(typed, operation), options),
                                                   files.join("plan" + std::to_string(++plans) + ".json"));
        auto planned = core::json::parse(read_file(approved.file));
        // The plan was asked for with the typed text but must name the resolved directory. A file
        // that does not parse yields "" and fails here without a null access.
        EXPECT_EQ(planned ? text_member(*planned, "canonical_target") : "", x);
        return approved;
    }
    protocol::BundleClaim bundle(const std::string& name) const {
        return write_bundle(build_bundle(), files.join(name));
    }

    // Nothing but the target changed: the directory around it holds the target and the
    // link, and nothing was made below the "sub" a text passes through.
    void expect_only_the_target_changed() const {
        // Entries below x are dropped, since commands may change them, except x/sub and what lies
        // in it. So x/AGENTS.md is ignored, while x/sub/AGENTS.md stays in the map and fails the
        // comparison.
        std::map<std::string, std::string> around = snapshot_tree(base);
        std::erase_if(around, [](const auto& entry) {
            return entry.first.starts_with("x/") && entry.first != "x/sub" && !entry.first.starts_with("x/sub/");
        });
        const std::map<std::string, std::string> expected = {
            {"via", "link -> " + base}, {"x", "dir 0755"}, {"x/sub", "dir 0755"}};
        EXPECT_EQ(around, expected);
    }

    // Members are initialised in the order they are declared: dir must come before base, and base
    // before x.
    TempDir dir;
    TempDir files;
    // Fixes the modes the snapshot expects: 0777 with 022 masked out gives 0755, whatever umask
    // the test run was started with.
    UmaskFor usual{022};
    // The temporary directory may itself be reached through a link. Resolving it first lets x
    // equal the canonical target that the commands report.
    const std::string base = *core::sys::realpath(dir.path());
    const std::string x = base + "/x";
    std::string typed;
    int plans = 0;
};

// The slot numbers depend on the order of the steps: adopt takes 1, install 2, select 3, the
// second reinstall 4, remove 5 and restore 6. A step added in between shifts all that follow.
TEST_P(TargetTexts, EveryMaintenanceCommandActsOnTheTargetItNames) {
    // The stamp claims the resolved path, so the report must open without the notice given when a
    // stamp was written for another place, however the target was typed.
    write_file(x + "/" + STAMP, R"([1,"old-provider","7","base",")" + x + R"(",{}])");
    EXPECT_EQ(ok({"adopt", "--target", typed}),
              "old-provider wrote " + STAMP + " for setup \"base\", build 7.\n\nvesk-setup-system now owns " + x +
                  ".\n  previous state captured as " + slot(1) + "\n  the old stamp is kept at .vesk-setup-system/adopted/" +
                  STAMP + "\n");
    EXPECT_FALSE(exists(x + "/" + STAMP));

    expect_applied({"install", "base", "--target", typed}, "base", 2);
    EXPECT_EQ(read_file(x + "/skills/x/SKILL.md"), "x");
    EXPECT_EQ(state().canonical_target, x);
    // Status names the resolved path where install names the typed one. The two backups are those
    // of adopt and install.
    EXPECT_EQ(ok({"status", "--target", typed}),
              "Target   " + x + "\nIdentity " + state().target_identity_digest.substr(0, 19) +
                  "\nSetup    base\nApplied  operation " + state().operation_id + "\nDrift    none\nBackups  2\n");
    const core::json::Value status = answered({"status", "--target", typed, "--json"}, "managed");
    EXPECT_EQ(text_member(status, "canonical_target"), x);
    EXPECT_EQ(text_member(status, "target_digest"), state().target_identity_digest);

    expect_applied({"select", "other", "--target", typed}, "other", 3);
    EXPECT_FALSE(exists(x + "/skills/x/SKILL.md"));
    // A reinstall with nothing to change takes no backup, which is why the next one captures slot
    // 4 and not 5.
    EXPECT_EQ(ok({"reinstall", "--target", typed}),
              "Nothing to change: " + typed + " already holds setup other as it would be applied.\n");
    // Deleting a file the setup wrote gives the second reinstall something to put back.
    std::filesystem::remove(x + "/skills/o/SKILL.md");
    expect_applied({"reinstall", "--target", typed}, "other", 4);

    // The release line printed here carries the resolved path, whereas the restore line that
    // remove prints below keeps the text as typed.
    EXPECT_EQ(ok({"hold", "--backup", slot(1), "--target", typed}),
              slot(1) + " is held (no reason recorded). Retention will not reclaim it until it is released.\n"
                        "  release it with:  release --backup " + slot(1) + " --target " + x + "\n");
    EXPECT_TRUE(exists(x + "/.vesk-setup-system/backups/" + slot(1) + "/HELD"));
    EXPECT_EQ(ok({"release", "--backup", slot(1), "--target", typed}),
              slot(1) + " is released and will be reclaimed like any other slot.\n");
    EXPECT_FALSE(exists(x + "/.vesk-setup-system/backups/" + slot(1) + "/HELD"));

    EXPECT_EQ(ok({"remove", "--target", typed}),
              "Removed the files vesk-setup-system recorded writing from " + typed + ".\n" + RECORDED_ONLY +
                  "  previous state captured as " + slot(5) + "\n  restore it with:  restore --target " + typed + "\n");
    EXPECT_FALSE(exists(x + "/skills/o/SKILL.md"));
    // With no --backup the newest slot is used. That is slot 5, captured just before the removal,
    // so skills/o/SKILL.md comes back.
    EXPECT_EQ(ok({"restore", "--target", typed}),
              "Restored the most recent backup, " + slot(5) + ", into " + typed +
                  ".\n  state before this restore captured as " +
                  slot(6) + "\n");
    EXPECT_EQ(read_file(x + "/skills/o/SKILL.md"), "o");
    EXPECT_TRUE(ok({"backups", "--target", typed}).starts_with("Backups of " + x + ", newest first:\n\n"));
    expect_only_the_target_changed();
}

TEST_P(TargetTexts, EveryProtocolCommandActsOnTheTargetItNames) {
    const ApprovedPlan backup = plan("backup");
    const core::json::Value backed_up = answered(apply_words(typed, backup), "verified");
    EXPECT_EQ(text_member(backed_up, "backup_ref"), slot(1));
    EXPECT_TRUE(exists(x + "/.vesk-setup-system/backups/" + slot(1) + "/slot.json"));

    const protocol::BundleClaim claim = bundle("setup.zip");
    // The claim words go to the plan and again to the apply; both requests must describe the same
    // bundle.
    const ApprovedPlan install = plan("install", bundle_claim_words(claim));
    answered(apply_words(typed, install, bundle_claim_words(claim)), "verified");
    // Relies on the review skill being the last entry of the default bundle files.
    EXPECT_EQ(read_file(x + "/skills/review/SKILL.md"), default_bundle_files().back().content);
    EXPECT_EQ(state().canonical_target, x);
    EXPECT_EQ(state().written_paths, (std::vector<std::string>{"AGENTS.md", "skills/review/SKILL.md"}));

    const protocol::BundleClaim next = bundle("next.zip");
    std::vector<std::string> forward = bundle_claim_words(next);
    // The caller picks the operation id here. The apply below is not given it, so finding it in
    // the state shows that it travelled with the plan.
    forward.insert(forward.end(), {"--recovery-mode", "forward", "--operation-id", "operation_forward"});
    const ApprovedPlan replace = plan("replace", forward);
    answered(apply_words(typed, replace, bundle_claim_words(next)), "verified");
    EXPECT_EQ(state().operation_id, "operation_forward");

    // The whole answer is compared, not only its state: after completed applies no journal
    // remains, so recovery reports that it had nothing to do.
    EXPECT_EQ(run(recover_words(typed)).out,
              R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})"
              "\n");
    EXPECT_EQ(text_member(answered({"status", "--target", typed, "--json"}, "managed"), "canonical_target"), x);
    expect_only_the_target_changed();
}

// An install killed once its journal is published leaves the target to recovery, which
// lays back the captured target through the same text.
TEST_P(TargetTexts, RecoveryOfAnInterruptedInstallActsOnTheTargetItNames) {
    write_file(x + "/AGENTS.md", "# mine\n");
    const std::map<std::string, std::string> before = user_visible_tree(x);
    const std::string journal = x + "/.vesk-setup-system/journal.json";
    const std::string untouched = files.join("untouched");
    copy_tree(x, untouched);
    RunOptions options;
    options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = files.join("catalog");
    bool prepared = false;
    // Kills the install at its first call, then its second, and so on, until the journal left
    // behind says "prepared". An install that runs to its end did not crash, so the ASSERT also
    // bounds the loop.
    for (std::size_t k = 1; !prepared; ++k) {
        // Each killed run may leave changes behind, so x is laid down afresh before the next one,
        // including the sub that one of the texts passes through.
        remove_tree(x);
        copy_tree(untouched, x);
        RunResult killed = run_program_crashing_at({"install", "base", "--target", typed}, k, options);
        ASSERT_TRUE(crashed(killed)) << "the install finished before its journal was published";
        // The journal's existence is not enough; its content must show the prepared phase, which
        // the recovery answer is checked for below.
        prepared = exists(journal) && read_file(journal).find("\"prepared\"") != std::string::npos;
    }
    const core::json::Value recovered = answered(recover_words(typed), "verified");
    EXPECT_EQ(text_member(recovered, "phase"), "prepared");
    EXPECT_FALSE(exists(journal));
    EXPECT_EQ(user_visible_tree(x), before);
    expect_only_the_target_changed();
}

// The software road binds the plan to the target as resolved and checks it again there.
TEST_P(TargetTexts, ASoftwarePlanIsBoundToTheTargetItNames) {
    SoftwareWorld world;
    const std::string prefix = world.prefix;
    RunResult planned = run_fixture(plan_words(typed, "software_install", {"--prefix", prefix}));
    const core::json::Value answer = answer_of(planned);
    const core::json::Value* software_plan = answer.find("plan");
    // find gives a null pointer when the answer holds no plan, so the test must stop here before
    // it is dereferenced.
    ASSERT_TRUE(software_plan) << planned.out;
    EXPECT_EQ(text_member(*software_plan, "canonical_target"), x);
    const ApprovedPlan approved = write_approved_plan(files.join("software.json"), *software_plan);
    // The apply repeats the prefix the plan was made with and adds the artifact, which the plan
    // request did not name.
    RunResult applied = run_fixture(
        apply_words(typed, approved, {"--prefix", prefix, "--software-artifact", world.artifact}));
    EXPECT_EQ(text_member(answer_of(applied), "state"), "verified") << applied.out;
    EXPECT_EQ(text_member(answer_of(applied), "executable"), prefix + "/bin/vesk");
    expect_only_the_target_changed();
}

// Runs each of the four parameterised tests once per text, twenty runs in all, with names that end
// in the text's name, such as doubled_separators.
INSTANTIATE_TEST_SUITE_P(Spellings, TargetTexts, ::testing::ValuesIn(SPELLINGS), spelling_name);

// A link as the target's own last component is refused by every command, as typed, and
// nothing is made where it points.
TEST(TargetTextLink, ALinkAsTheLastComponentIsRefusedByEveryCommand) {
    TempDir dir;
    const std::string x = dir.join("x");
    const std::string link = dir.join("link");
    make_dirs(x);
    ASSERT_EQ(::symlink(x.c_str(), link.c_str()), 0);
    const std::string refused = "target " + link + " is a symbolic link";
    // A person is told where it leads, and to name that directory.
    const std::string leads = std::filesystem::canonical(x).string();
    // Maintenance commands print this longer form on standard error; protocol requests get only
    // the shorter one, inside a refusal on standard output.
    const std::string refused_here = refused + " to " + leads + "; name that directory instead: --target " + leads;
    // The target is empty, so there is no slot 1 and no recorded setup. Every command must still
    // complain about the link, which shows that it is checked before those are missed.
    const std::vector<std::vector<std::string>> maintenance = {
        {"install", "minimal", "--target", link}, {"select", "minimal", "--target", link},
        {"reinstall", "--target", link},          {"remove", "--target", link},
        {"restore", "--target", link},            {"adopt", "--target", link},
        {"hold", "--backup", slot(1), "--target", link},
        {"release", "--backup", slot(1), "--target", link},
        {"status", "--target", link},
    };
    for (const auto& words : maintenance) {
        SCOPED_TRACE(words.front());
        RunResult r = run_quiet(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vesk-setup-system: provider_unavailable: " + refused_here + "\n");
    }
    // Status appears in both lists: with --json it answers as a protocol request and so gives the
    // short refusal.
    const std::vector<std::vector<std::string>> protocol = {
        plan_words(link, "backup"), recover_words(link), {"status", "--target", link, "--json"}};
    for (const auto& words : protocol) {
        SCOPED_TRACE(words.front());
        EXPECT_EQ(run_quiet(words).out, refusal_line("provider_unavailable", refused));
    }
    // An empty snapshot means that no state directory, backup or setup file was made by following
    // the link.
    EXPECT_EQ(snapshot_tree(x), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace vss::testing::target_text_test
