// A change of a target's setup stopped by the file system (a read-only mount, an immutable
// file or directory, a directory the account may not write) is refused with the path and
// the system's reason, the same line on the terminal as in the protocol's refusal; the
// target is as it was, and once the cause is mended the same request goes through and
// leaves nothing that refuses a later one.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "e2e/named_command.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/blocked_paths.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/scratch_accounts.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::system_error_refusals_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string READ_ONLY = ": Read-only file system (os error 30)";
const std::string NOT_PERMITTED = ": Operation not permitted (os error 1)";
const std::string DENIED = ": Permission denied (os error 13)";
const std::string STAMP = "QUARN-VESK-BUILD-SETUP.json";

// A directory given a mode for one test, its own mode back when mended.
class ModeBlock : public PathBlock {
public:
    ModeBlock(std::string path, mode_t mode) : path_(std::move(path)), old_(mode_of(path_)) {
        blocked_ = ::chmod(path_.c_str(), mode) == 0;
        if (!blocked_) refusal_ = "cannot change the mode of " + path_;
    }
    ~ModeBlock() override { mend(); }
    void mend() override {
        if (blocked_ && ::chmod(path_.c_str(), old_) == 0) blocked_ = false;
    }

private:
    std::string path_;
    mode_t old_;
};

// A target holding the user's own file, as a person or a consumer program drives it.
class Target {
public:
    Target() {
        ::chmod(root.path().c_str(), 0755);
        make_dirs(t);
        write_file(t + "/notes.md", "mine\n");
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
    }

    RunResult run(const std::vector<std::string>& words) const { return run_program(words, options); }
    void ok(std::vector<std::string> words) const {
        words.insert(words.end(), {"--target", t});
        RunResult r = run(words);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.out << r.err;
        ASSERT_EQ(r.out.find("\"refused\""), std::string::npos) << words[0] << ": " << r.out;
    }
    std::vector<std::string> terminal(std::vector<std::string> words) const {
        words.insert(words.end(), {"--target", t});
        return words;
    }
    // The tree and every later run belong to an ordinary account.
    void as_account(const std::pair<unsigned, unsigned>& account) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(t)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), account.first, account.second), 0);
        }
        ASSERT_EQ(::lchown(t.c_str(), account.first, account.second), 0);
        options.as_user = account;
    }
    void stamp() const {
        write_file(t + "/AGENTS.md", "# kept\n");
        write_file(t + "/" + STAMP,
                   R"({"schema_version":1,"product_name":"old-provider","build_version":"7","setup_id":"baseline",)"
                   R"("canonical_target":")" + t + R"(","managed_files":{"AGENTS.md":")" +
                       core::sha256_digest_text("# kept\n").substr(7) + R"("}})");
    }

    std::string state_dir() const { return t + "/" + STATE_DIR; }
    std::string pool() const { return state_dir() + "/backups"; }
    std::string slot(int n) const {
        const std::string digits = std::to_string(n);
        return pool() + "/slot-" + std::string(12 - digits.size(), '0') + digits;
    }
    std::optional<std::string> state_bytes() const {
        if (!exists(t + "/" + STATE_FILE)) return std::nullopt;
        return read_file(t + "/" + STATE_FILE);
    }
    // Each slot's record by slot name; a slot without one is listed with "(incomplete)".
    std::map<std::string, std::string> slots() const {
        std::map<std::string, std::string> out;
        if (!exists(pool())) return out;
        for (const auto& entry : std::filesystem::directory_iterator(pool())) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("slot-")) continue;
            const std::string record = entry.path().string() + "/slot.json";
            out[name] = exists(record) ? read_file(record) : "(incomplete)";
        }
        return out;
    }

    TempDir root;
    std::string t = root.join("t");
    RunOptions options;
    ApprovedPlan plan;
};

// Nothing of an interrupted or refused change is left: no journal, no incomplete slot, no
// staging name in the target, and the terminal's status names nothing pending.
void expect_settled(const Target& f) {
    EXPECT_FALSE(exists(f.state_dir() + "/journal.json"));
    for (const auto& [name, record] : f.slots()) EXPECT_NE(record, "(incomplete)") << name;
    for (const auto& [path, entry] : target_files(f.t)) {
        EXPECT_EQ(path.find(".staging"), std::string::npos) << path;
    }
    RunOptions as_root = f.options;
    as_root.as_user.reset();
    RunResult status = run_program({"status", "--target", f.t}, as_root);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.find("Pending"), std::string::npos) << status.out;
}

struct Case {
    const char* name;
    std::function<void(Target&)> prepare;
    std::function<std::unique_ptr<PathBlock>(const Target&)> block;
    std::function<std::vector<std::string>(const Target&)> request;
    std::string code;
    std::function<std::string(const Target&)> detail;
    bool protocol = false;
    bool as_account = false;
    // What the terminal prints before the refusal (adopt's notice of the stamp).
    std::function<std::string(const Target&)> printed = [](const Target&) { return std::string(); };
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::unique_ptr<PathBlock> read_only(const std::string& directory) { return std::make_unique<ReadOnlyBind>(directory); }
std::unique_ptr<PathBlock> immutable(const std::string& path) { return std::make_unique<Immutable>(path); }

void installed(Target& f, const std::string& setup) { f.ok({"install", setup}); }
// quarn-builder installed, and its agent edited since, so that reinstalling writes it.
void edited_agent(Target& f) {
    installed(f, "quarn-builder");
    write_file(f.t + "/agents/quarn-builder.md", "my edit\n");
}
void planned(Target& f, const std::string& operation) {
    f.plan = plan_to_file(plan_words(f.t, operation), f.root.join(operation + ".json"));
}
std::vector<std::string> apply_plan(const Target& f) { return apply_words(f.t, f.plan); }

std::string pool_protection(const Target& f, const std::string& reason) {
    return "cannot protect local recovery storage at " + f.pool() + reason;
}

const std::string ADOPT_NOTICE = "old-provider wrote QUARN-VESK-BUILD-SETUP.json for setup \"baseline\", build 7.\n"
                                 "  intact   AGENTS.md\n";

std::vector<Case> cases() {
    return {
        {"read_only_mount_reinstall", [](Target& f) { installed(f, "minimal"); },
         [](const Target& f) { return read_only(f.t); }, [](const Target& f) { return f.terminal({"reinstall"}); },
         "provider_unavailable", [](const Target& f) { return pool_protection(f, READ_ONLY); }},
        {"read_only_mount_restore", [](Target& f) { installed(f, "minimal"); },
         [](const Target& f) { return read_only(f.t); }, [](const Target& f) { return f.terminal({"restore"}); },
         "provider_unavailable", [](const Target& f) { return pool_protection(f, READ_ONLY); }},
        {"read_only_mount_remove", [](Target& f) { installed(f, "minimal"); },
         [](const Target& f) { return read_only(f.t); }, [](const Target& f) { return f.terminal({"remove"}); },
         "provider_unavailable", [](const Target& f) { return pool_protection(f, READ_ONLY); }},
        {"read_only_mount_hold", [](Target& f) { installed(f, "minimal"); },
         [](const Target& f) { return read_only(f.t); },
         [](const Target& f) { return f.terminal({"hold", "--backup", "slot-000000000001"}); }, "provider_unavailable",
         // A hold is made under the target's lock: its file is the first thing opened to write.
         [](const Target& f) { return "cannot open lock file " + f.state_dir() + "/target.lock" + READ_ONLY; }},
        {"read_only_mount_release",
         [](Target& f) {
             installed(f, "minimal");
             f.ok({"hold", "--backup", "slot-000000000001"});
         },
         [](const Target& f) { return read_only(f.t); },
         [](const Target& f) { return f.terminal({"release", "--backup", "slot-000000000001"}); },
         "provider_unavailable",
         [](const Target& f) { return "cannot open lock file " + f.state_dir() + "/target.lock" + READ_ONLY; }},
        {"read_only_mount_apply_operation",
         [](Target& f) {
             installed(f, "minimal");
             planned(f, "remove");
         },
         [](const Target& f) { return read_only(f.t); }, apply_plan, "provider_unavailable",
         [](const Target& f) { return pool_protection(f, READ_ONLY); }, true},
        {"immutable_config_remove", [](Target& f) { installed(f, "minimal"); },
         [](const Target& f) { return immutable(f.t + "/config.toml"); },
         [](const Target& f) { return f.terminal({"remove"}); }, "provider_unavailable",
         [](const Target& f) { return "cannot remove " + f.t + "/config.toml" + NOT_PERMITTED; }},
        {"immutable_config_edited_reinstall",
         [](Target& f) {
             installed(f, "minimal");
             write_file(f.t + "/config.toml", "model = \"mine\"\n");
         },
         [](const Target& f) { return immutable(f.t + "/config.toml"); },
         [](const Target& f) { return f.terminal({"reinstall"}); }, "provider_unavailable",
         [](const Target& f) {
             return "cannot promote " + f.t + "/.config.toml.staging to " + f.t + "/config.toml" + NOT_PERMITTED;
         }},
        {"immutable_config_restore", [](Target& f) { installed(f, "minimal"); },
         [](const Target& f) { return immutable(f.t + "/config.toml"); },
         [](const Target& f) { return f.terminal({"restore", "--backup", "slot-000000000001"}); },
         "provider_unavailable",
         [](const Target& f) { return "cannot remove " + f.t + "/config.toml" + NOT_PERMITTED; }},
        {"immutable_agents_reinstall", edited_agent, [](const Target& f) { return immutable(f.t + "/agents"); },
         [](const Target& f) { return f.terminal({"reinstall"}); }, "provider_unavailable",
         [](const Target& f) { return "cannot stage " + f.t + "/agents/.quarn-builder.md.staging" + NOT_PERMITTED; }},
        {"unwritable_agents_reinstall_as_an_account", edited_agent,
         [](const Target& f) { return std::make_unique<ModeBlock>(f.t + "/agents", 0555); },
         [](const Target& f) { return f.terminal({"reinstall"}); }, "provider_unavailable",
         [](const Target& f) { return "cannot stage " + f.t + "/agents/.quarn-builder.md.staging" + DENIED; }, false,
         true},
        {"immutable_agents_apply_operation",
         [](Target& f) {
             installed(f, "quarn-builder");
             planned(f, "remove");
         },
         [](const Target& f) { return immutable(f.t + "/agents"); }, apply_plan, "provider_unavailable",
         [](const Target& f) { return "cannot remove " + f.t + "/agents/quarn-builder.md" + NOT_PERMITTED; }, true},
        {"immutable_state_directory_select", [](Target& f) { installed(f, "minimal"); },
         [](const Target& f) { return immutable(f.state_dir()); },
         [](const Target& f) { return f.terminal({"select", "baseline"}); }, "provider_unavailable",
         [](const Target& f) { return "cannot stage " + f.state_dir() + "/.journal.json.staging" + NOT_PERMITTED; }},
        {"immutable_backups_install",
         [](Target& f) {
             // The state directory and its pool, as recovery makes them, and nothing installed.
             f.ok({"recover-operation", "--json"});
         },
         [](const Target& f) { return immutable(f.pool()); },
         [](const Target& f) { return f.terminal({"install", "minimal"}); }, "provider_unavailable",
         [](const Target& f) { return pool_protection(f, NOT_PERMITTED); }},
        {"immutable_target_adopt",
         [](Target& f) {
             f.stamp();
             f.ok({"recover-operation", "--json"});
         },
         [](const Target& f) { return immutable(f.t); },
         [](const Target& f) { return f.terminal({"adopt"}); }, "provider_unavailable",
         [](const Target& f) {
             return f.t + "/" + STAMP + " could not be moved to " + f.state_dir() + "/adopted/" + STAMP +
                    NOT_PERMITTED;
         },
         false, false, [](const Target&) { return ADOPT_NOTICE; }},
    };
}

class SystemErrorRefusal : public ::testing::TestWithParam<Case> {};

TEST_P(SystemErrorRefusal, NamesThePathAndTheReasonAndTheSameRequestGoesThroughOnceMended) {
    const Case& c = GetParam();
    Target f;
    c.prepare(f);
    if (::testing::Test::HasFatalFailure()) return;
    if (c.as_account) {
        auto account = other_account();
        if (!account) GTEST_SKIP() << other_account_refusal();
        RunOptions probe;
        probe.as_user = account;
        if (run_program({"--version"}, probe).status != 0) GTEST_SKIP() << "the account cannot run the program here";
        f.as_account(*account);
    }
    const std::vector<std::string> request = c.request(f);
    const Tree files = target_files(f.t);
    const std::optional<std::string> state = f.state_bytes();
    const std::map<std::string, std::string> slots = f.slots();

    std::unique_ptr<PathBlock> block = c.block(f);
    if (!block->blocked()) GTEST_SKIP() << block->refusal();
    RunResult refused = f.run(request);
    block->mend();
    if (c.protocol) {
        EXPECT_EQ(refused.out, refusal_line(c.code, c.detail(f)));
        EXPECT_EQ(refused.status, 0);
    } else {
        EXPECT_EQ(refused.err, "vesk-setup-system: " + c.code + ": " + c.detail(f) + "\n");
        EXPECT_EQ(refused.out, c.printed(f));
        EXPECT_EQ(refused.status, 1);
    }
    EXPECT_EQ(target_files(f.t), files) << "the refused request changed the target";
    EXPECT_EQ(f.state_bytes(), state);
    // A slot the refused request captured may stay beside them; every earlier one is as it was.
    const std::map<std::string, std::string> now = f.slots();
    for (const auto& [name, record] : slots) EXPECT_EQ(now.count(name) ? now.at(name) : "(gone)", record) << name;
    expect_settled(f);

    RunResult again = f.run(request);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.status, 0) << again.out;
    if (c.protocol) {
        EXPECT_EQ(text_member(answer_of(again), "state"), "verified") << again.out;
    }
    EXPECT_EQ(read_file(f.t + "/notes.md"), "mine\n");
    expect_settled(f);
}

INSTANTIATE_TEST_SUITE_P(Setup, SystemErrorRefusal, ::testing::ValuesIn(cases()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });


// The target as it was when `words` began, for runs that are killed or stopped part way.
struct Interrupted {
    std::vector<std::string> words;
    Tree before;
    std::vector<std::string> calls;  // the uninterrupted run's file-changing calls
};

// Learns the calls of `words` on the target as it stands, then puts the target back.
Interrupted learn_calls(Target& f, const std::vector<std::string>& words) {
    const std::string saved = f.root.join("saved");
    copy_tree(f.t, saved);
    Interrupted run{words, target_files(f.t), {}};
    RunResult whole = run_program_logging_calls(words, run.calls, f.options);
    EXPECT_EQ(whole.status, 0) << whole.err;
    remove_tree(f.t);
    copy_tree(saved, f.t);
    remove_tree(saved);
    return run;
}

// The number (from 1) of the first call at or after `from` whose line names `path`.
std::size_t call_naming(const std::vector<std::string>& calls, const std::string& path, std::size_t from = 1) {
    for (std::size_t k = from; k <= calls.size(); ++k) {
        const std::string& line = calls[k - 1];
        if (line.find(' ' + path) != std::string::npos && line.find(" failed") == std::string::npos) return k;
    }
    ADD_FAILURE() << "no call names " << path;
    return calls.size() + 1;
}

struct RecoveryCase {
    const char* name;
    std::function<std::unique_ptr<PathBlock>(const Target&)> block;
    std::function<std::string(const Target&)> detail;
};

// recover-operation laying the slot of an interrupted change back is refused the same way
// while the file system stops it, keeps its journal, and lays the slot back once mended.
TEST(RecoveryOfAnInterruptedChange, NamesThePathAndTheReasonAndLaysTheSlotBackOnceMended) {
    const RecoveryCase cases[] = {
        {"immutable agents", [](const Target& f) { return immutable(f.t + "/agents"); },
         [](const Target& f) { return "cannot stage " + f.t + "/agents/.quarn-builder.md.staging" + NOT_PERMITTED; }},
        {"read-only mount", [](const Target& f) { return read_only(f.t); },
         [](const Target& f) { return pool_protection(f, READ_ONLY); }},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Target f;
        installed(f, "quarn-builder");
        const Interrupted select = learn_calls(f, f.terminal({"select", "minimal"}));
        // Killed once the agent the setup replaces is gone.
        const std::size_t k = call_naming(select.calls, f.t + "/agents/quarn-builder.md") + 1;
        ASSERT_TRUE(crashed(run_program_crashing_at(select.words, k, f.options)));
        ASSERT_TRUE(exists(f.state_dir() + "/journal.json"));
        ASSERT_FALSE(exists(f.t + "/agents/quarn-builder.md"));

        RunResult refused;
        {
            std::unique_ptr<PathBlock> block = c.block(f);
            if (!block->blocked()) GTEST_SKIP() << block->refusal();
            refused = f.run({"recover-operation", "--target", f.t, "--json"});
        }
        EXPECT_EQ(refused.out, refusal_line("provider_unavailable", c.detail(f)));
        EXPECT_TRUE(exists(f.state_dir() + "/journal.json")) << "the journal went without the slot laid back";

        RunResult recovered = f.run({"recover-operation", "--target", f.t, "--json"});
        const core::json::Value answer = answer_of(recovered);
        EXPECT_EQ(text_member(answer, "phase"), "prepared") << recovered.out;
        EXPECT_EQ(target_files(f.t), select.before);
        expect_settled(f);
        f.ok({"select", "minimal"});
    }
}

// A change the file system stops part way that cannot put the target back either (the
// cause still stands when it tries) keeps its journal and says so, naming the command line
// that lays the slot back once the cause is mended; that line does, and the same request
// then goes through.
TEST(ChangeStoppedPartWay, ThatCannotBeUndoneNamesTheRecoveryThatLaysItBack) {
    Target f;
    installed(f, "quarn-builder");
    const Interrupted remove = learn_calls(f, f.terminal({"remove"}));
    // Stopped at the second removal in the skill's references, the first already made; the
    // directory then turns immutable, for the removal and for putting the first file back.
    const std::string references = f.t + "/skills/quarn-builder/references";
    const std::size_t first = call_naming(remove.calls, references + "/");
    const std::size_t second = call_naming(remove.calls, references + "/", first + 1);
    ASSERT_LE(second, remove.calls.size());
    const std::string stopped = remove.calls[second - 1].substr(remove.calls[second - 1].find(' ') + 1);

    RunResult refused;
    {
        PausedRun run(remove.words, second, f.options);
        ASSERT_TRUE(run.paused());
        Immutable block(references);
        if (!block.blocked()) GTEST_SKIP() << block.refusal();
        refused = run.resume();
    }
    const std::string recover = "vesk-setup-system recover-operation --target " + f.t + " --json";
    const std::string start = "vesk-setup-system: provider_unavailable: cannot remove " + stopped + NOT_PERMITTED +
                              "; the change could not be undone (";
    const std::string end = NOT_PERMITTED + "), so it waits for recovery: run recovery once that is mended: " +
                            recover + "\n";
    EXPECT_TRUE(refused.err.starts_with(start)) << refused.err;
    EXPECT_TRUE(refused.err.ends_with(end)) << refused.err;
    EXPECT_EQ(refused.status, 1);
    ASSERT_TRUE(exists(f.state_dir() + "/journal.json"));

    RunResult recovered = f.run(command_at_end(refused.err));
    EXPECT_EQ(text_member(answer_of(recovered), "phase"), "prepared") << recovered.out << recovered.err;
    EXPECT_EQ(target_files(f.t), remove.before);
    expect_settled(f);
    f.ok({"remove"});
    EXPECT_FALSE(exists(f.t + "/agents/quarn-builder.md"));
}

}  // namespace
}  // namespace vss::testing::system_error_refusals_test
