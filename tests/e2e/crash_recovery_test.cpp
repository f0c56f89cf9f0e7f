// A change killed at any point is recovered: each target operation is run with the
// program ended abruptly (SIGKILL) at its first, second, ... file-changing system call
// until a run finishes, and after every kill recover-operation must leave the target
// exactly as it was before the change or exactly as the change leaves it, with its
// provider state to match, every earlier backup intact, nothing owed to recovery, the
// lock free, and a second recovery with nothing to resolve.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/backup/backup_pool.hpp"
#include "core/digest/sha256.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/target_lock.hpp"
#include "core/state/provider_state.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/target_files.hpp"
#include "engine/region/instruction_region.hpp"
#include "engine/state/target_measurement.hpp"
#include "support/bundle_builder.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::crash_recovery_test {
namespace {

using Tree = std::map<std::string, std::string>;


const std::string NOTHING_TO_RESOLVE =
    R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})" "\n";

// Of a plan's extra flags, those that name a bundle: the apply names it again.
std::vector<std::string> bundle_flags_of(const std::vector<std::string>& extra) {
    std::vector<std::string> flags;
    for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
        if (extra[i].starts_with("--bundle") || extra[i] == "--artifact-digest") {
            flags.push_back(extra[i]);
            flags.push_back(extra[i + 1]);
        }
    }
    return flags;
}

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
        run_ok(apply_words(target, plan, bundle_flags_of(extra)));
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

    // A bundle written beside the target, and the flags that name it.
    std::vector<std::string> bundle_flags(const std::string& name, const std::vector<RecipeFile>& files) const {
        BundleRecipe recipe;
        recipe.files = files;
        const protocol::BundleClaim claim = write_bundle(build_bundle(recipe), root.join(name));
        return {"--bundle",        claim.bundle,        "--bundle-format",   claim.bundle_format,
                "--bundle-digest", claim.bundle_digest, "--artifact-digest", claim.artifact_digest,
                "--bundle-size",   std::to_string(claim.bundle_size)};
    }

    // The user's target with a bundle installed over the protocol: the default files and a
    // JSON file shared with the user.
    void bundle_target() const {
        user_target();
        write_file(target + "/plugins/p/plugin.json", "{\"mine\": 1}\n");
        std::vector<RecipeFile> files = default_bundle_files();
        files.push_back({"plugins/p/plugin.json", R"({"a":1,"b":2})", "plugin.p", "plugin"});
        apply("install", bundle_flags("first.zip", files));
    }

    // A legacy stamp of an earlier provider beside the user's files, no state of ours.
    void stamped_target() const {
        write_file(target + "/AGENTS.md", "# kept\n");
        write_file(target + "/notes.md", "mine\n");
        write_file(target + "/QUARN-VESK-BUILD-SETUP.json",
                   R"({"schema_version":1,"product_name":"old-provider","build_version":"7","setup_id":"baseline",)"
                   R"("canonical_target":"/elsewhere","managed_files":{"AGENTS.md":")" +
                       core::sha256_digest_text("# kept\n").substr(7) + R"("}})");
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
    return apply_words(f.target, plan, bundle_flags_of(extra));
}

const std::string REGION = std::string(engine::REGION_BEGIN_MARKER) + "\nfollow the house rules\n" +
                           std::string(engine::REGION_END_MARKER) + "\n";

std::vector<std::string> terminal_change(CrashFixture& f, std::vector<std::string> words) {
    words.push_back("--target");
    words.push_back(f.target);
    return words;
}

// The bundle of a replace: one file kept, one dropped, one new, and the shared JSON file
// with one member fewer.
std::vector<RecipeFile> next_bundle_files() {
    return {{"AGENTS.md", "# Agents, second edition\n", "instruction.main", "instruction"},
            {"hooks/check.sh", "#!/bin/sh\nexit 0\n", "hook.check", "hook", 0755},
            {"plugins/p/plugin.json", R"({"a":3})", "plugin.p", "plugin"}};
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

    // The change's calls, for the sample a sanitizer build checks.
    std::vector<std::string> log;
    f.reset_from_template();
    RunResult logged = run_program_logging_calls(change, log, f.options);
    ASSERT_EQ(logged.status, 0) << logged.out << logged.err;
    const int checked = run_kill_sweep(
            {.calls = log,
             .offset = sweep_offset(scenario.name),
             .run_at =
                     [&](std::size_t k) {
                         f.reset_from_template();
                         return run_program_crashing_at(change, k, f.options);
                     },
             .finished =
                     [&](const RunResult& run) {
                         ASSERT_EQ(run.status, 0) << run.out << run.err;
                         EXPECT_EQ(f.files(), after.files);
                     }},
            [&](std::size_t, const RunResult&) {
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
                    return;
                }
                std::map<std::string, Tree> slots_now = f.slots();
                for (const auto& [name, tree] : earlier_slots) EXPECT_EQ(slots_now[name], tree) << name;

                {
                    auto lock = core::acquire_target_lock(f.target + "/" + STATE_DIR);
                    EXPECT_TRUE(lock) << "the lock is still held";
                }
                EXPECT_EQ(text_member(answer_of(f.run(plan_words(f.target, "backup"))), "state"), "planned");
                EXPECT_EQ(f.run(recover_words(f.target)).out, NOTHING_TO_RESOLVE);
            });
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
                 [](CrashFixture& f) { return protocol_change(f, "backup"); }},
        Scenario{"select", [](CrashFixture& f) { f.installed_target(); },
                 [](CrashFixture& f) { return terminal_change(f, {"select", "quarn-builder"}); }},
        Scenario{"reinstall",
                 [](CrashFixture& f) {
                     f.installed_target();
                     write_file(f.target + "/AGENTS.md", "edited by hand\n");
                 },
                 [](CrashFixture& f) { return terminal_change(f, {"reinstall"}); }},
        Scenario{"adopt", [](CrashFixture& f) { f.stamped_target(); },
                 [](CrashFixture& f) { return terminal_change(f, {"adopt"}); }},
        Scenario{"patch_region", [](CrashFixture& f) { f.installed_target(); },
                 [](CrashFixture& f) {
                     return protocol_change(f, "patch_instruction_region", {"--instruction-section", REGION});
                 }},
        Scenario{"detach_region",
                 [](CrashFixture& f) {
                     f.installed_target();
                     f.apply("patch_instruction_region", {"--instruction-section", REGION});
                 },
                 [](CrashFixture& f) { return protocol_change(f, "detach_instruction_region"); }},
        Scenario{"bundle_install",
                 [](CrashFixture& f) {
                     f.user_target();
                     write_file(f.target + "/plugins/p/plugin.json", "{\"mine\": 1}\n");
                 },
                 [](CrashFixture& f) {
                     std::vector<RecipeFile> files = default_bundle_files();
                     files.push_back({"plugins/p/plugin.json", R"({"a":1})", "plugin.p", "plugin"});
                     return protocol_change(f, "install", f.bundle_flags("install.zip", files));
                 }},
        Scenario{"bundle_replace", [](CrashFixture& f) { f.bundle_target(); },
                 [](CrashFixture& f) {
                     return protocol_change(f, "replace", f.bundle_flags("next.zip", next_bundle_files()));
                 }},
        Scenario{"bundle_remove", [](CrashFixture& f) { f.bundle_target(); },
                 [](CrashFixture& f) {
                     return protocol_change(
                         f, "remove",
                         f.bundle_flags("keep.zip", {{"AGENTS.md", "# left behind\n", "instruction.main", "instruction"}}));
                 }}),
    [](const ::testing::TestParamInfo<Scenario>& case_info) { return case_info.param.name; });

// Whether a call line of the shim's log ("<function> <path>") is `function` (or one whose
// name starts with it) acting on a path of the target outside the state directory.
bool acts_on_target(const std::string& line, const std::string& function, const std::string& target) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || !line.starts_with(function)) return false;
    const std::string path = line.substr(space + 1);
    return path.starts_with(target + "/") && !path.starts_with(target + "/" + STATE_DIR) &&
           path != target + "/" + STATE_FILE;
}

bool holds_staging_name(const Tree& tree) {
    for (const auto& [path, entry] : tree) {
        if (core::is_staging_file_name(path.substr(path.rfind('/') + 1))) return true;
    }
    return false;
}

// The borders of the phases in which the lay of an apply makes its files durable
// together, as the shim's log shows them: the flush of the staged files, the renames onto
// the target after it, which form one run, and the flush of the file system right after
// them that makes the directories' entries durable.
struct WritePhases {
    std::size_t flush = 0;
    std::size_t first_rename = 0;
    std::size_t last_rename = 0;
    std::set<std::string> renamed;  // relative to the target
};

::testing::AssertionResult find_write_phases(const std::vector<std::string>& calls, const std::string& target,
                                             WritePhases& phases) {
    std::size_t first_rename = 0;
    while (first_rename < calls.size() && !acts_on_target(calls[first_rename], "renameat", target)) ++first_rename;
    if (first_rename == calls.size()) return ::testing::AssertionFailure() << "no file was renamed into place";
    std::size_t flush = first_rename;
    while (flush > 0 && !calls[flush].starts_with("syncfs ")) --flush;
    if (!calls[flush].starts_with("syncfs ")) {
        return ::testing::AssertionFailure() << "the staged files were not flushed before the renames";
    }
    // No file waits on a flush of its own.
    std::size_t first_stage = 0;
    while (first_stage < first_rename &&
           !(acts_on_target(calls[first_stage], "open", target) &&
             core::is_staging_file_name(calls[first_stage].substr(calls[first_stage].rfind('/') + 1)))) {
        ++first_stage;
    }
    if (first_stage >= flush) return ::testing::AssertionFailure() << "no file was staged before the flush";
    for (std::size_t i = first_stage; i < first_rename; ++i) {
        if (acts_on_target(calls[i], "fsync", target)) return ::testing::AssertionFailure() << "a flush of its own: " << calls[i];
    }
    std::size_t last_rename = first_rename;
    while (last_rename + 1 < calls.size() && acts_on_target(calls[last_rename + 1], "renameat", target)) ++last_rename;
    if (last_rename + 1 == calls.size() || !calls[last_rename + 1].starts_with("syncfs ")) {
        return ::testing::AssertionFailure() << "no flush of the directories right after the renames";
    }
    phases = WritePhases{flush, first_rename, last_rename, {}};
    for (std::size_t i = first_rename; i <= last_rename; ++i) {
        phases.renamed.insert(calls[i].substr(calls[i].find(' ') + 1 + target.size() + 1));
    }
    return ::testing::AssertionSuccess();
}

// The inode of each entry of the target's files, as target_files lists them.
std::map<std::string, ino_t> inodes_of(const CrashFixture& f) {
    std::map<std::string, ino_t> inodes;
    for (const auto& [path, entry] : f.files()) {
        struct stat st {};
        if (::lstat((f.target + "/" + path).c_str(), &st) == 0) inodes[path] = st.st_ino;
    }
    return inodes;
}

// Kills `change` at the flush of the staged files, at the first rename and at the flush
// of the directories after the last rename; `check_half` sees the target so left (the inodes
// are those before the run), and recovery must take it to the target before or after,
// with no staging name left.
void kill_at_phase_borders(CrashFixture& f, const std::vector<std::string>& change, const Outcome& before,
                           const Outcome& after, const std::vector<std::string>& calls, const WritePhases& phases,
                           const std::function<void(const Tree&, bool, const std::map<std::string, ino_t>&)>& check_half) {
    struct Border {
        std::string name;
        std::size_t call;  // the index in the log; the kill point is one more
        bool files_in_place;
    };
    for (const Border& border : {Border{"flush of the files", phases.flush, false},
                                 Border{"first rename", phases.first_rename, false},
                                 Border{"flush of the directories", phases.last_rename + 1, true}}) {
        SCOPED_TRACE(border.name + ": " + calls[border.call]);
        f.reset_from_template();
        const std::map<std::string, ino_t> inodes = inodes_of(f);
        RunResult killed = run_program_crashing_at(change, border.call + 1, f.options);
        ASSERT_TRUE(crashed(killed)) << killed.out << killed.err;
        const Tree half = f.files();
        check_half(half, border.files_in_place, inodes);

        RunResult recovered = f.run(recover_words(f.target));
        ASSERT_EQ(text_member(answer_of(recovered), "state"), "verified") << recovered.out;
        const Tree now = f.files();
        EXPECT_FALSE(holds_staging_name(now));
        const bool as_before = now == before.files && f.state_bytes() == before.state;
        const bool as_after = now == after.files && state_records_target(f, after.written);
        EXPECT_TRUE(as_before || as_after) << "neither the target before nor after the change";
    }
}

// An install: the first two borders leave every new file still under its staging name,
// the last every file in place before its directories are flushed.
TEST(CrashInWritePhases, EachBorderOfThePhasesRecovers) {
    CrashFixture f;
    f.user_target();
    copy_tree(f.target, f.template_dir);
    const std::vector<std::string> change{"install", "quarn-builder", "--target", f.target};
    const Outcome before{f.files(), f.state_bytes(), written_paths_of(f)};
    std::vector<std::string> calls;
    RunResult logged = run_program_logging_calls(change, calls, f.options);
    ASSERT_EQ(logged.status, 0) << logged.out << logged.err;
    const Outcome after{f.files(), f.state_bytes(), written_paths_of(f)};
    std::set<std::string> new_files;
    for (const auto& [path, entry] : after.files) {
        if (!before.files.contains(path) && entry.starts_with("file ")) new_files.insert(path);
    }
    ASSERT_FALSE(new_files.empty());

    WritePhases phases;
    ASSERT_TRUE(find_write_phases(calls, std::filesystem::canonical(f.target).string(), phases));
    EXPECT_EQ(phases.renamed, new_files) << "the renames are not one phase";
    kill_at_phase_borders(f, change, before, after, calls, phases,
                          [&](const Tree& half, bool in_place, const std::map<std::string, ino_t>&) {
                              for (const std::string& path : new_files) EXPECT_EQ(half.contains(path), in_place) << path;
                              EXPECT_EQ(holds_staging_name(half), !in_place);
                          });
}

// A reinstall over a target where the user changed one file of the setup: only that file
// is staged and renamed, every other file of the setup stays the very file it was, also
// at each border, while the changed one is still the user's until the renames.
TEST(CrashInWritePhases, AReinstallLeavesUnchangedFilesInPlaceAtEachBorder) {
    CrashFixture f;
    f.user_target();
    f.run_ok({"install", "quarn-builder", "--target", f.target});
    const std::string edited = "agents/quarn-builder.md";
    write_file(f.target + "/" + edited, "edited by hand\n");
    copy_tree(f.target, f.template_dir);
    f.reset_from_template();
    const std::vector<std::string> change = terminal_change(f, {"reinstall"});
    const Outcome before{f.files(), f.state_bytes(), written_paths_of(f)};
    const std::map<std::string, ino_t> inodes_before = inodes_of(f);
    std::vector<std::string> calls;
    RunResult logged = run_program_logging_calls(change, calls, f.options);
    ASSERT_EQ(logged.status, 0) << logged.out << logged.err;
    const Outcome after{f.files(), f.state_bytes(), written_paths_of(f)};
    ASSERT_NE(after.files.at(edited), before.files.at(edited));

    // The setup's files other than the edited one, which the reinstall lays again as they are.
    std::vector<std::string> unchanged;
    for (const std::string& path : after.written) {
        if (path != edited && after.files.contains(path) && after.files.at(path).starts_with("file ")) unchanged.push_back(path);
    }
    ASSERT_FALSE(unchanged.empty());
    const std::map<std::string, ino_t> inodes_after = inodes_of(f);
    for (const std::string& path : unchanged) {
        EXPECT_EQ(after.files.at(path), before.files.at(path)) << path;
        EXPECT_EQ(inodes_after.at(path), inodes_before.at(path)) << path << " was replaced";
    }

    WritePhases phases;
    ASSERT_TRUE(find_write_phases(calls, std::filesystem::canonical(f.target).string(), phases));
    EXPECT_EQ(phases.renamed, std::set<std::string>{edited});
    kill_at_phase_borders(f, change, before, after, calls, phases,
                          [&](const Tree& half, bool in_place, const std::map<std::string, ino_t>& inodes) {
                              EXPECT_EQ(half.at(edited), (in_place ? after : before).files.at(edited));
                              EXPECT_EQ(holds_staging_name(half), !in_place);
                              const std::map<std::string, ino_t> now = inodes_of(f);
                              for (const std::string& path : unchanged) {
                                  EXPECT_EQ(half.at(path), before.files.at(path)) << path;
                                  EXPECT_EQ(now.at(path), inodes.at(path)) << path << " was replaced";
                              }
                          });
}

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
}  // namespace vss::testing::crash_recovery_test
