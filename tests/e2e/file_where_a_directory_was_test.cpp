// A file of the user's put where a directory of the recorded setup was (the directory moved
// away): a recorded path beneath it is absent, for every command. The reports tell the drift
// and name the file, a change that must make the directory there refuses before it captures
// anything, naming the file with the way out, and goes through once the user moved it; a
// change that needs no directory there goes ahead, and recovery keeps the file. A link in
// its place is never taken for absence. The forward road the same: a landed write beneath
// the file stands, one not written yet is refused naming it until it is moved.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/forward_fixture.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::file_where_a_directory_was_test {
namespace {

using Tree = std::map<std::string, std::string>;

const std::string NOTES = "my own notes\n";
const std::string PREFIX = "vesk-setup-system: ";

std::string short_digest(const std::string& digest) { return digest.substr(0, 19); }

class Target {
public:
    Target() : path(root.join("target")) {
        make_dirs(path);
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
    }

    RunResult run(std::vector<std::string> words) const {
        words.insert(words.end(), {"--target", path});
        return run_program(words, options);
    }
    void ok(const std::vector<std::string>& words) const {
        RunResult r = run(words);
        ASSERT_EQ(r.status, 0) << words[0] << ": " << r.out << r.err;
    }
    std::string canonical() const { return std::filesystem::canonical(path).string(); }
    // The identity the target has now, as the protocol's status reports it.
    std::string identity() const { return text_member(answer_of(run({"status", "--json"})), "target_identity_digest"); }
    // Everything, the state directory included; of the lock file only that it is there.
    Tree everything() const {
        Tree tree = snapshot_tree(path);
        if (auto lock = tree.find(STATE_DIR + "/target.lock"); lock != tree.end()) lock->second = "the lock file";
        return tree;
    }

    // `words` killed right after its call "unlinkat <target>/<relative>".
    void killed_after_removing(const std::vector<std::string>& words, const std::string& relative) const {
        std::vector<std::string> full = words;
        full.insert(full.end(), {"--target", path});
        const std::vector<std::string> calls = calls_of_a_run_put_back(full, path, root.join("saved"), options);
        const std::size_t k = kill_point_after(calls, "unlinkat " + canonical() + "/" + relative);
        ASSERT_NE(k, 0u);
        ASSERT_TRUE(crashed(run_program_crashing_at(full, k, options)));
    }

    TempDir root;
    std::string path;
    RunOptions options;
};

// The directory that becomes a file, and a file of the setup below it.
struct Entry {
    std::string name;
    std::string directory;
    std::string below;
};

const Entry ENTRIES[] = {
    {"top", "agents", "agents/quarn-builder.md"},
    {"nested", "skills/quarn-builder/references", "skills/quarn-builder/references/lifecycle.md"},
};

// What the command prints: standard output, standard error, exit status.
struct Printed {
    std::string out;
    std::string err;
    int status = 0;
};

// A command that succeeds, printing `out` alone.
Printed printed(std::string out) { return {std::move(out), "", 0}; }

// Both targets as a row leaves them before the user acts: `t` gets the user's file where
// `entry.directory` was, `twin` loses the directory only.
struct Scene {
    const Target& t;
    const Target& twin;
    const Entry& entry;
    std::string in_the_way() const { return t.canonical() + "/" + entry.directory; }
};

// One command: what is done before the user moves the directory away, its words, what it
// must print. A refused command is refused until the user moves the file aside, and then
// goes through; `then` checks what follows.
struct Command {
    std::string name;
    std::function<void(Target&, const Entry&)> prepare;
    std::vector<std::string> words;
    std::function<Printed(const Scene&)> expected;
    bool refused = false;
    std::function<void(const Scene&)> then = nullptr;
};

void PrintTo(const Command& c, std::ostream* out) { *out << c.name; }
void PrintTo(const Entry& e, std::ostream* out) { *out << e.directory; }

void installed(Target& t, const Entry&) { t.ok({"install", "quarn-builder"}); }

Printed moved_aside_refusal(const Scene& s) {
    return {"", PREFIX + "provider_unavailable: " + s.in_the_way() +
                    " exists but is not a plain directory; move it aside to apply this change; no effect was made\n",
            1};
}

// The twelve managed names as diff shows them after the setup was installed (agents holds
// the user's file or the directory).
const std::string OWNED = "  absent   AGENTS.md\n  absent   config.toml\n  absent   sandbox.toml\n  present  skills\n"
                          "  present  agents\n  absent   plugins\n  absent   hooks\n  absent   workflows\n"
                          "  absent   rules\n  absent   commands\n  absent   personas\n  absent   roles\n";

const std::vector<Command> COMMANDS = {
    // The file counts as the directory's absence: the identity is the twin's.
    {"status", installed, {"status"},
     [](const Scene& s) {
         EXPECT_EQ(s.t.identity(), s.twin.identity());
         return printed("Target   " + s.t.canonical() + "\nIdentity " + short_digest(s.twin.identity()) +
                        "\nSetup    quarn-builder\nApplied  operation " + recorded_state(s.t.path).operation_id +
                        "\nDrift    the target has changed since it was applied\n"
                        "         run `diff` to see where, or `reinstall` to put it back\nBackups  1\n");
     }},
    // The setup's files below the directory are gone.
    {"diff", installed, {"diff"},
     [](const Scene& s) {
         std::string gone;
         for (const std::string& path : recorded_state(s.t.path).written_paths) {
             if (path.starts_with(s.entry.directory + "/")) gone += "  deleted  " + path + "\n";
         }
         return printed("The target has changed since quarn-builder was applied.\n  recorded " +
                        short_digest(recorded_state(s.t.path).target_identity_digest) + "\n  observed " +
                        short_digest(s.twin.identity()) + "\n\nFiles that differ from what was applied:\n" + gone +
                        "\nThis provider owns:\n" + OWNED +
                        "\nIn the way of the recorded setup, to be moved aside first:\n  " + s.in_the_way() +
                        " (not a directory, where it has one)\n\n"
                        "`reinstall` puts the recorded setup back. Everything else is left alone.\n");
     }},
    {"reinstall", installed, {"reinstall"}, moved_aside_refusal, true},
    // The newest slot, captured before minimal replaced the setup, holds the directory.
    {"restore", [](Target& t, const Entry&) {
         t.ok({"install", "quarn-builder"});
         t.ok({"select", "minimal"});
     },
     {"restore"}, moved_aside_refusal, true},
    // Another setup, which makes nothing there, goes ahead, as it does where the directory
    // is merely gone.
    {"install_another_setup", installed, {"install", "baseline"},
     [](const Scene& s) {
         const RunResult twin = s.twin.run({"install", "baseline"});
         EXPECT_EQ(twin.status, 0) << twin.err;
         return printed("Applied setup baseline to " + s.t.canonical() +
                        ".\n  only the files this provider recorded writing go; anything else under the same root "
                        "is left alone\n  previous state captured as slot-000000000002\n  target identity now " +
                        short_digest(s.twin.identity()) + "\n");
     }},
    {"remove", installed, {"remove"},
     [](const Scene& s) {
         return printed("Removed the files vesk-setup-system recorded writing from " + s.t.canonical() +
                        ".\n  only the files this provider recorded writing go; anything else under the same root "
                        "is left alone\n  previous state captured as slot-000000000002\n  restore it with:  "
                        "restore --target " + s.t.path + "\n");
     }},
    // A change that had taken away the file below when it was killed: recovery lays the slot
    // back around the user's file, which stays, and the next change names it.
    {"recover_after_a_kill",
     [](Target& t, const Entry& entry) {
         t.ok({"install", "quarn-builder"});
         t.killed_after_removing({"select", "minimal"}, entry.below);
     },
     {"recover-operation", "--json"},
     [](const Scene& s) {
         const std::string digest = s.twin.identity();
         return printed(R"({"state":"verified","recovered":true,"phase":"prepared","restored_from":)"
                        R"("slot-000000000002","target_digest":")" + digest + R"(","target_identity_digest":")" +
                        digest + "\"}\n");
     },
     false,
     [](const Scene& s) {
         // Everything else as the install left it, what the twin shows without the directory.
         Tree expected = target_files(s.twin.path);
         expected[s.entry.directory] = "file 0644 " + NOTES;
         EXPECT_EQ(target_files(s.t.path), expected);
         EXPECT_FALSE(exists(s.t.path + "/" + STATE_DIR + "/journal.json"));
         RunResult later = s.t.run({"reinstall"});
         EXPECT_EQ(later.err, moved_aside_refusal(s).err);
     }},
};

class FileWhereADirectoryWas : public ::testing::TestWithParam<std::tuple<Command, Entry>> {};

TEST_P(FileWhereADirectoryWas, IsAbsenceToEveryCommand) {
    const auto& [command, entry] = GetParam();
    Target t;
    Target twin;
    command.prepare(t, entry);
    if (HasFatalFailure()) return;
    // The twin, recovered when it was killed, is the install without the directory.
    if (command.name == "recover_after_a_kill") {
        installed(twin, entry);
    } else {
        command.prepare(twin, entry);
    }
    if (HasFatalFailure()) return;
    const std::string directory = t.path + "/" + entry.directory;
    ASSERT_EQ(std::rename(directory.c_str(), t.root.join("moved").c_str()), 0);
    write_file(directory, NOTES);
    remove_tree(twin.path + "/" + entry.directory);
    const Tree before = t.everything();

    RunResult r = t.run(command.words);
    const Scene scene{t, twin, entry};
    const Printed expected = command.expected(scene);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(read_file(directory), NOTES);
    if (command.then) command.then(scene);
    if (!command.refused) return;

    // Nothing captured, nothing changed; once the user moves the file aside, the same
    // command goes through and leaves nothing to tell.
    EXPECT_EQ(t.everything(), before);
    ASSERT_EQ(std::rename(directory.c_str(), t.root.join("mine").c_str()), 0);
    RunResult again = t.run(command.words);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(read_file(t.root.join("mine")), NOTES);
    EXPECT_NE(t.run({"status"}).out.find("Drift    none\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, FileWhereADirectoryWas,
                         ::testing::Combine(::testing::ValuesIn(COMMANDS), ::testing::ValuesIn(ENTRIES)),
                         [](const auto& case_info) {
                             return std::get<0>(case_info.param).name + "_" + std::get<1>(case_info.param).name;
                         });

// A link put where the directory was is never taken for the directory's absence, nor
// followed: the reports and the changes refuse it, and what it leads to stays as it was.
TEST(FileWhereADirectoryWas, ALinkInItsPlaceStaysRefused) {
    Target t;
    t.ok({"install", "quarn-builder"});
    const std::string elsewhere = t.root.join("elsewhere");
    ASSERT_EQ(std::rename((t.path + "/agents").c_str(), elsewhere.c_str()), 0);
    make_symlink(elsewhere, t.path + "/agents");
    const Tree outside = snapshot_tree(elsewhere);
    const std::string refused = PREFIX + "provider_unavailable: cannot stat " + t.canonical() +
                                "/agents/quarn-builder.md: Not a directory (os error 20)\n";
    for (const std::string command : {"status", "diff", "reinstall", "remove"}) {
        SCOPED_TRACE(command);
        RunResult r = t.run({command});
        EXPECT_EQ(r.err, refused);
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(snapshot_tree(elsewhere), outside);
}

// A forward install killed after one of its writes landed, then a governed file's directory
// made a file of the user's: a write landed beneath it stands as the user left it, and the
// same request finishes; one not written yet is refused naming the file until it is moved.
TEST(FileWhereADirectoryWas, ForwardOperationFinishesAroundIt) {
    struct Row {
        std::string name;
        std::string landed;     // the last write the install made before it was killed
        std::string directory;  // made a file of the user's
        bool written_below;     // the install had written the governed file below already
    };
    const Row rows[] = {
        {"not_written_yet", "config.toml", "hooks", false},
        {"written_top", "skills/review/SKILL.md", "skills", true},
        {"written_nested", "skills/review/SKILL.md", "skills/review", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ForwardTarget f;
        f.write_user_files();
        const ApprovedPlan plan = f.plan_forward("install", f.install_recipe());
        const std::vector<std::string> same = apply_words(f.t, plan, f.bundle_flags());
        ASSERT_TRUE(crashed(run_program_crashing_at(same, install_kill_point_once_landed(row.landed))));
        const std::string directory = f.t + "/" + row.directory;
        ASSERT_EQ(std::rename(directory.c_str(), f.files.join("moved").c_str()), 0);
        write_file(directory, NOTES);
        const std::string id = text_member(*core::json::parse(read_file(plan.file)), "operation_id");
        RunResult status = run_quiet({"status", "--target", f.t});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_NE(status.out.find("Pending  forward configuration operation " + id + " was left open\n"),
                  std::string::npos)
            << status.out;

        if (!row.written_below) {
            const auto files = target_files(f.t);
            EXPECT_EQ(run_quiet(same).out,
                      refusal_line("recovery_required",
                                   directory + " is not a directory, and forward configuration reaches what it "
                                               "governs beneath it only through one (it never follows a link); "
                                               "move it aside, then run the same request again"));
            EXPECT_EQ(target_files(f.t), files);
            ASSERT_EQ(std::remove(directory.c_str()), 0);
        }
        RunResult finished = run_quiet(same);
        ASSERT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out << finished.err;
        if (row.written_below) {
            EXPECT_EQ(read_file(directory), NOTES);
        } else {
            // Moved aside with the user's file in it: written anew with only what the setup puts there.
            EXPECT_EQ(f.current("hooks/hooks.json"), "{\n  \"setup_hook\": {\n    \"run\": \"run\"\n  }\n}");
        }
        EXPECT_EQ(f.current("config.toml"), installed_toml("run"));
        EXPECT_FALSE(exists(f.t + "/" + STATE_DIR + "/journal.json"));
        EXPECT_EQ(run_quiet({"status", "--target", f.t}).status, 0);
    }
}

}  // namespace
}  // namespace vss::testing::file_where_a_directory_was_test
