// A change killed at any point is recovered: each target operation is run with the
// program ended abruptly (SIGKILL) at its first, second, ... file-changing system call
// until a run finishes, and after every kill recover-operation must leave the target
// exactly as it was before the change or exactly as the change leaves it, with its
// provider state to match, every earlier backup intact, nothing owed to recovery, the
// lock free, and a second recovery with nothing to resolve.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/backup_pool.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/target_lock.hpp"
#include "core/state/provider_state.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/target_files.hpp"
#include "engine/state/target_measurement.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string STATE_DIR = ".vesk-setup-system";
const std::string STATE_FILE = "QUARN-VESK-PROVIDER.json";
// A sanitizer build starts each process many times slower; it checks every tenth kill
// point (the first one included), the normal build every one.
#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t KILL_POINT_STRIDE = 10;
#else
constexpr std::size_t KILL_POINT_STRIDE = 1;
#endif

const std::string NOTHING_TO_RESOLVE =
    R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})" "\n";

class CrashFixture {
public:
    CrashFixture() : target(root.join("target")), template_dir(root.join("template")) {
        make_dirs(target);
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
    }

    RunResult run(const std::vector<std::string>& words) const { return run_program(words, options); }

    void run_ok(const std::vector<std::string>& words) const {
        RunResult r = run(words);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.out << r.err;
        ASSERT_EQ(r.out.find("\"refused\""), std::string::npos) << words[0] << ": " << r.out;
    }

    // Plans an operation on the target as it stands and applies it.
    void apply(const std::string& operation, const std::vector<std::string>& extra = {}) const {
        ApprovedPlan plan = plan_to_file(plan_words(target, operation, extra), root.join(operation + "-setup.json"));
        run_ok(apply_words(target, plan));
    }

    // The user's own files, a runtime entry of the harness, and one backup of them.
    void user_target() const {
        write_file(target + "/notes.md", "mine\n");
        write_file(target + "/skills/mine/SKILL.md", "my own skill\n", 0600);
        write_file(target + "/sessions/today.json", "{}");
        apply("backup");
    }

    // The user's target with a catalog setup installed over it.
    void installed_target() const {
        user_target();
        run_ok({"install", "minimal", "--target", target});
    }

    // The target's files without the state directory and the provider state file.
    Tree files() const { return target_files(target); }

    std::optional<std::string> state_bytes() const {
        if (!exists(target + "/" + STATE_FILE)) return std::nullopt;
        return read_file(target + "/" + STATE_FILE);
    }

    // What each completed slot keeps, by slot name: its record and its payload. Its hold
    // marker is not part of what it keeps (a restore holds the slot it reads, and an
    // interrupted one leaves that hold in place).
    std::map<std::string, Tree> slots() const {
        std::map<std::string, Tree> out;
        const std::string pool = target + "/" + STATE_DIR + "/backups";
        if (!exists(pool)) return out;
        for (const auto& [name, entry] : snapshot_tree(pool)) {
            if (name.find('/') == std::string::npos && exists(pool + "/" + name + "/slot.json")) {
                Tree kept = snapshot_tree(pool + "/" + name);
                std::erase_if(kept, [](const auto& e) { return e.first != "slot.json" && !e.first.starts_with("payload"); });
                out[name] = std::move(kept);
            }
        }
        return out;
    }

    void reset_from_template() const {
        remove_tree(target);
        copy_tree(template_dir, target);
    }

    TempDir root;
    std::string target;
    std::string template_dir;
    RunOptions options;
};

struct Outcome {
    Tree files;
    std::optional<std::string> state;
    std::vector<std::string> written;
};

// The provider state reads back and records the target as it is.
::testing::AssertionResult state_records_target(const CrashFixture& f, const std::vector<std::string>& written) {
    auto load = core::read_provider_state(f.target, STATE_FILE);
    if (!load) return ::testing::AssertionFailure() << "provider state unreadable: " << load.error().display();
    if (!load->is_present()) return ::testing::AssertionFailure() << "no provider state";
    const core::ProviderState& state = load->state();
    if (state.written_paths != written) return ::testing::AssertionFailure() << "another list of written paths";
    auto target = core::canonicalize_target(f.target, STATE_DIR);
    auto measured = engine::measure_target_digest(*target, state.written_paths);
    if (!measured || *measured != state.target_identity_digest) {
        return ::testing::AssertionFailure() << "the recorded identity is not the target's";
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> written_paths_of(const CrashFixture& f) {
    auto load = core::read_provider_state(f.target, STATE_FILE);
    if (!load || !load->is_present()) return {};
    return load->state().written_paths;
}

struct Scenario {
    std::string name;
    std::function<void(CrashFixture&)> prepare;
    // The words of the run that is killed; planned, when planning is needed, against the
    // template state.
    std::function<std::vector<std::string>(CrashFixture&)> change;
};

std::vector<std::string> protocol_change(CrashFixture& f, const std::string& operation,
                                         const std::vector<std::string>& extra = {}) {
    ApprovedPlan plan = plan_to_file(plan_words(f.target, operation, extra), f.root.join(operation + ".json"));
    return apply_words(f.target, plan);
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class CrashRecovery : public ::testing::TestWithParam<Scenario> {};

TEST_P(CrashRecovery, EveryKillPointRecoversToBeforeOrAfter) {
    const Scenario& scenario = GetParam();
    CrashFixture f;
    scenario.prepare(f);
    if (::testing::Test::HasFatalFailure()) return;
    copy_tree(f.target, f.template_dir);
    const std::vector<std::string> change = scenario.change(f);

    const Outcome before{f.files(), f.state_bytes(), written_paths_of(f)};
    const std::map<std::string, Tree> earlier_slots = f.slots();
    f.run_ok(change);
    const Outcome after{f.files(), f.state_bytes(), written_paths_of(f)};
    ASSERT_NE(before.state, after.state) << "the change records nothing";

    if (KILL_POINT_STRIDE > 1) {
        std::cout << "[ note     ] sanitizer build: every " << KILL_POINT_STRIDE << "th kill point is checked\n";
    }
    int checked = 0;
    for (std::size_t k = 1;; k += KILL_POINT_STRIDE) {
        ASSERT_LT(k, 5000u) << "the change never finishes";
        f.reset_from_template();
        RunResult killed = run_program_crashing_at(change, k, f.options);
        if (!crashed(killed)) {
            ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
            EXPECT_EQ(f.files(), after.files);
            break;
        }
        SCOPED_TRACE("killed at call " + std::to_string(k));
        ++checked;

        RunResult recovered = f.run(recover_words(f.target));
        ASSERT_EQ(text_member(answer_of(recovered), "state"), "verified") << recovered.out;
        EXPECT_FALSE(exists(f.target + "/" + STATE_DIR + "/journal.json"));
        auto incomplete = core::list_incomplete_slots(f.target + "/" + STATE_DIR + "/backups");
        ASSERT_TRUE(incomplete);
        EXPECT_TRUE(incomplete->empty());

        const Tree now = f.files();
        const bool as_before = now == before.files && f.state_bytes() == before.state;
        const bool as_after = now == after.files && state_records_target(f, after.written);
        EXPECT_TRUE(as_before || as_after) << "neither the target before nor after the change";
        if (!as_before && !as_after) {
            // One picture of the difference is enough to see what went wrong.
            EXPECT_EQ(now, before.files);
            EXPECT_TRUE(state_records_target(f, before.written));
            break;
        }
        std::map<std::string, Tree> slots_now = f.slots();
        for (const auto& [name, tree] : earlier_slots) EXPECT_EQ(slots_now[name], tree) << name;

        {
            auto lock = core::acquire_target_lock(f.target + "/" + STATE_DIR);
            EXPECT_TRUE(lock) << "the lock is still held";
        }
        EXPECT_EQ(text_member(answer_of(f.run(plan_words(f.target, "backup"))), "state"), "planned");
        EXPECT_EQ(f.run(recover_words(f.target)).out, NOTHING_TO_RESOLVE);
        if (::testing::Test::HasFailure()) break;
    }
    RecordProperty("kill_points_checked", checked);
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CrashRecovery,
    ::testing::Values(
        Scenario{"install", [](CrashFixture& f) { f.user_target(); },
                 [](CrashFixture& f) { return std::vector<std::string>{"install", "quarn-builder", "--target", f.target}; }},
        Scenario{"restore", [](CrashFixture& f) { f.installed_target(); },
                 [](CrashFixture& f) { return protocol_change(f, "restore", {"--backup-ref", "slot-000000000002"}); }},
        Scenario{"remove", [](CrashFixture& f) { f.installed_target(); },
                 [](CrashFixture& f) { return protocol_change(f, "remove"); }},
        Scenario{"reset", [](CrashFixture& f) { f.installed_target(); },
                 [](CrashFixture& f) { return protocol_change(f, "reset"); }},
        Scenario{"backup", [](CrashFixture& f) { f.installed_target(); },
                 [](CrashFixture& f) { return protocol_change(f, "backup"); }}),
    [](const ::testing::TestParamInfo<Scenario>& case_info) { return case_info.param.name; });

// The shim itself: a kill point ends the program, past the last one it runs to the end.
TEST(CrashShim, EndsTheProgramAtTheCallNamed) {
    TempDir dir;
    RunResult first = run_program_crashing_at(recover_words(dir.path()), 1);
    EXPECT_TRUE(crashed(first));
    EXPECT_EQ(first.out, "");
    RunResult past = run_program_crashing_at(recover_words(dir.path()), 1000);
    EXPECT_FALSE(crashed(past));
    EXPECT_EQ(past.out, NOTHING_TO_RESOLVE);
}

}  // namespace
}  // namespace vss::testing
