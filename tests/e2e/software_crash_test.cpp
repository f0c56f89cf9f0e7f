// A software operation killed at any point is finished by the same request: each operation
// (an install into a new prefix, an install into an existing one, an update in place, a
// removal) is run with the program ended abruptly (SIGKILL) at its first, second, ...
// file-changing system call until a run finishes. Right after every kill each version the
// operation does not touch is still there byte for byte; the same apply-operation again
// must then answer as an uninterrupted run did and leave the prefix as that run left it
// (version trees, bin and its names, byte for byte), with no stage, quarantine or
// temporary name beside or below it, a records store that is intact and records no work
// in progress, and launch starting the same version.
//
// The prefix is laid out afresh before every run, as completed installs leave it: the
// store records the identities of the directories, so a copied prefix would not be the
// same prefix.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string OLD = "1.0.49";
const std::string NEW = "1.0.52";

RunOptions fixture_options() {
    RunOptions options;
    options.program = fixture_program_path();
    options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    return options;
}

RunResult run_fixture(const std::vector<std::string>& words) { return run_program(words, fixture_options()); }

// One software operation as a caller plans and applies it.
struct Step {
    std::string operation;  // "software_install", "software_update" or "software_remove"
    std::string version;
};

// A target, a prefix below a parent of its own (so that a stage left beside it shows), and
// the downloaded stand-ins of both pinned versions.
struct SoftwareWorld {
    TempDir dir;
    std::string target = dir.join("target");
    std::string parent = dir.join("opt");
    std::string prefix = parent + "/vesk";
    int plans = 0;

    SoftwareWorld() {
        make_dirs(target);
        make_dirs(parent);
        make_dirs(dir.join("downloads"));
        for (const std::string& version : {OLD, NEW}) {
            write_file(artifact(version), read_file(software_fixture_path(version)), 0755);
        }
    }

    std::string artifact(const std::string& version) const {
        return dir.join("downloads/vesk-" + version + "-linux-x86_64");
    }

    // Plans `step` against the prefix as it is now and answers the words that apply it.
    std::vector<std::string> plan(const Step& step, const std::string& id) {
        const std::vector<std::string> extra = {"--prefix", prefix, "--software-version", step.version};
        RunResult planned = run_fixture(with_options(plan_words(target, step.operation, extra), {"--operation-id", id}));
        core::json::Value answer = answer_of(planned);
        EXPECT_EQ(text_member(answer, "state"), "planned") << planned.out << planned.err;
        const core::json::Value* body = answer.find("plan");
        const std::string file = dir.join("plan-" + std::to_string(plans++) + ".json");
        write_file(file, body ? core::json::to_pretty(*body) : std::string("null"));
        std::vector<std::string> words = {"--prefix", prefix};
        if (step.operation != "software_remove") words.insert(words.end(), {"--software-artifact", artifact(step.version)});
        return apply_words(target, ApprovedPlan{file, text_member(answer, "plan_digest")}, words);
    }

    // Everything the parent holds goes: the prefix and any stage beside it.
    void reset() const {
        for (const std::string& name : names_below(parent)) remove_tree(parent + "/" + name);
    }
};

// What an apply answered when it was not carried out because this build lacks a service
// the road needs (the refusal names it); none when it was carried out, or refused otherwise.
std::optional<std::string> missing_service(const RunResult& run) {
    auto answer = core::json::parse(run.out);
    if (!answer || text_member(*answer, "state") != "refused") return std::nullopt;
    const std::string detail = text_member(*answer, "detail");
    if (detail.find("which this build does not have yet") == std::string::npos) return std::nullopt;
    return detail;
}

struct Scenario {
    std::string name;
    // Lays out the prefix where the operation starts (none: the prefix does not exist).
    std::function<void(const std::string& prefix)> arrange;
    Step operation;
    // The versions the operation leaves alone: their trees must survive every kill whole.
    std::vector<std::string> untouched;
    // The version launch starts once the operation is done; empty: launch refuses.
    std::string launched;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// What the uninterrupted operation left, for the runs after a kill to match.
struct Finished {
    RunResult answer;
    Tree files;
    std::vector<std::string> parent_names;
    std::vector<std::string> metadata_names;
    RunResult launch;
};

Finished finished_state(const SoftwareWorld& w, const RunResult& answer) {
    return Finished{answer, prefix_files(w.prefix), names_below(w.parent),
                    names_below(w.prefix + "/" + PREFIX_METADATA_DIR), launch_prefix(w.prefix, fixture_options())};
}

void expect_same_finish(const Finished& expected, const Finished& got) {
    EXPECT_EQ(got.answer.out, expected.answer.out) << got.answer.err;
    EXPECT_EQ(got.answer.status, 0);
    EXPECT_EQ(got.files, expected.files);
    EXPECT_EQ(got.parent_names, expected.parent_names) << "a stage or another name was left beside the prefix";
    EXPECT_EQ(got.metadata_names, expected.metadata_names);
    EXPECT_EQ(got.launch.out, expected.launch.out) << got.launch.err;
    EXPECT_EQ(got.launch.err, expected.launch.err);
    EXPECT_EQ(got.launch.status, expected.launch.status);
}

// The entries of one version's tree.
Tree version_tree(const Tree& files, const std::string& version) {
    Tree tree;
    for (const auto& [path, entry] : files) {
        if (path == version || path.starts_with(version + "/")) tree.emplace(path, entry);
    }
    return tree;
}

// Each sweep is shared out over this many tests, the k-th kill point to shard k mod SHARDS,
// so that ctest runs them side by side and none runs for minutes on a loaded machine.
constexpr int SHARDS = 4;

class SoftwareCrashRecovery : public ::testing::TestWithParam<std::tuple<Scenario, int>> {};

TEST_P(SoftwareCrashRecovery, TheSameRequestFinishesAfterEveryKillPoint) {
    const Scenario& scenario = std::get<0>(GetParam());
    const std::size_t shard = static_cast<std::size_t>(std::get<1>(GetParam()));
    SoftwareWorld w;

    auto arrange = [&] {
        w.reset();
        if (scenario.arrange) scenario.arrange(w.prefix);
    };
    arrange();
    if (::testing::Test::HasFatalFailure()) return;
    const Tree start = prefix_files(w.prefix);
    const std::vector<std::string> change = w.plan(scenario.operation, "crash_sweep");
    if (::testing::Test::HasFatalFailure()) return;

    RunResult uninterrupted = run_fixture(change);
    if (auto missing = missing_service(uninterrupted)) GTEST_SKIP() << "apply-operation of software plans: " << *missing;
    ASSERT_EQ(uninterrupted.status, 0) << uninterrupted.err;
    ASSERT_EQ(text_member(answer_of(uninterrupted), "state"), "verified") << uninterrupted.out;
    const Finished finished = finished_state(w, uninterrupted);
    ASSERT_TRUE(store_settled(w.prefix));
    for (const std::string& version : scenario.untouched) {
        ASSERT_FALSE(version_tree(start, version).empty()) << version;
        ASSERT_EQ(version_tree(finished.files, version), version_tree(start, version)) << version;
    }
    if (scenario.launched.empty()) {
        ASSERT_NE(finished.launch.status, 0) << finished.launch.out;
    } else {
        ASSERT_EQ(first_line(finished.launch), "vesk " + scenario.launched) << finished.launch.err;
        ASSERT_EQ(finished.launch.status, 0);
    }

    if (SWEEP_POINT_STRIDE > 1) {
        std::cout << "[ note     ] sanitizer build: every " << SWEEP_POINT_STRIDE << "th kill point is checked\n";
    }
    int checked = 0;
    for (std::size_t k = 1 + shard * SWEEP_POINT_STRIDE;; k += SHARDS * SWEEP_POINT_STRIDE) {
        ASSERT_LT(k, 5000u) << "the operation never finishes";
        arrange();
        if (::testing::Test::HasFatalFailure()) return;
        RunResult killed = run_program_crashing_at(change, k, fixture_options());
        if (!crashed(killed)) {
            ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
            EXPECT_EQ(killed.out, uninterrupted.out);
            break;
        }
        SCOPED_TRACE("killed at call " + std::to_string(k));
        ++checked;
        const Tree left = prefix_files(w.prefix);
        for (const std::string& version : scenario.untouched) {
            EXPECT_EQ(version_tree(left, version), version_tree(start, version)) << version << " did not survive";
        }
        RunResult again = run_fixture(change);
        expect_same_finish(finished, finished_state(w, again));
        EXPECT_TRUE(store_settled(w.prefix));
        if (::testing::Test::HasFailure()) break;
    }
    RecordProperty("kill_points_checked", checked);
    EXPECT_GT(checked, 0);
}

void one_version_exposed(const std::string& prefix) {
    install_version(prefix, OLD);
    expose_version(prefix, OLD);
}

void both_versions_newer_exposed(const std::string& prefix) {
    install_version(prefix, OLD);
    install_version(prefix, NEW);
    expose_version(prefix, NEW);
}

const Scenario SCENARIOS[] = {
    {"install_new_prefix", nullptr, {"software_install", NEW}, {}, NEW},
    {"install_existing_prefix", one_version_exposed, {"software_install", NEW}, {OLD}, NEW},
    // The tree being updated is moved aside while its successor is promoted, and removed
    // only once the new tree is in place.
    {"update", both_versions_newer_exposed, {"software_update", NEW}, {OLD}, NEW},
    {"remove", both_versions_newer_exposed, {"software_remove", NEW}, {OLD}, ""},
};

INSTANTIATE_TEST_SUITE_P(Software, SoftwareCrashRecovery,
                         ::testing::Combine(::testing::ValuesIn(SCENARIOS), ::testing::Range(0, SHARDS)),
                         SweepShardName());

}  // namespace
}  // namespace vss::testing
