/*
 * Drives the writing, withdrawing and resetting of managed files against real files in a temporary
 * target and compares the bytes, modes and ledger text left on disk. A key-level write merges a
 * setup's JSON members into the user's file and records their names in the ledger; a later
 * withdrawal reads those names back to decide which members to take out, or whether the whole file
 * goes. The ledger is therefore the state shared between calls, and many tests check it beside the
 * file. Fault hooks make single file operations fail or log them, which shows the order of steps
 * and what is flushed.
 */
#include "engine/forward/managed_writes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "engine/forward/managed_removal.hpp"
#include "engine/forward/written_fields.hpp"
#include "engine/region/instruction_region.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::managed_writes_test {
namespace {

using core::ProviderErrorCode;
using testing::exists;
using testing::read_file;
using testing::write_file;

// Held as std::string so that the tests can join the markers to other text with + when they build
// file contents.
const std::string B(REGION_BEGIN_MARKER);
const std::string E(REGION_END_MARKER);

// The target is a child of the temporary directory, not the directory itself, so a test can place
// files and link destinations beside it and check that they stay untouched. GoogleTest builds a
// new fixture for each test, but the cases looped over inside one test share the same directory.
class ManagedWrites : public ::testing::Test {
protected:
    std::string root() const { return dir.join("target"); }
    std::string at(const std::string& relative) const { return root() + "/" + relative; }
    std::string ledger_path() const { return written_fields_path(root()); }
    std::string ledger() const { return exists(ledger_path()) ? read_file(ledger_path()) : "<none>"; }
    void SetUp() override { testing::make_dirs(root()); }
    testing::TempDir dir;
};

// Only what follows the last dot of the final segment counts, and a name's leading dot starts no
// extension: ".json" is a bare name, while ".a.json" has the extension. "x.json/.." ends in a ".."
// segment, so the .json before it does not matter.
TEST(JsonPath, TheExtensionIsJsonInAnyCase) {
    for (const char* yes : {"settings.json", "a/b/SETTINGS.JSON", ".a.json", "x.Json"}) EXPECT_TRUE(is_json_path(yes)) << yes;
    for (const char* no : {".json", "x.jsonc", "x.json5", "config.toml", "json", "..", "a/..", "x.json/..", ""}) {
        EXPECT_FALSE(is_json_path(no)) << no;
    }
}

// Each case puts down the current file, if there is one, writes the desired text over it and
// compares exact bytes, so spacing, member order and the spelling of numbers all count.
TEST_F(ManagedWrites, KeyLevelWritesOfJsonFiles) {
    struct Case {
        std::string name;
        std::string path;
        // None means that no file stands at the path before the write.
        std::optional<std::string> current;
        std::string desired;
        bool key_level;
        std::string expected;
        std::string expected_ledger;
    };
    // In the first case a keeps its place, b is replaced where it stands by the whole new value
    // and c is appended; only b and c are recorded, as a came from the user. A merge writes
    // compact JSON, while a file taken whole keeps the desired spacing, as the absent file and the
    // replaced array show. The 30-digit number does not fit in 64 bits, and 2.50 and -0.0 would
    // change if they went through a double and back, so numbers have to be carried as text.
    const Case cases[] = {
        {"members merge in place and append", "settings.json", R"({"a":1, "b":2})", R"({"b":{"x":[true]}, "c":4})", true,
         R"({"a":1,"b":{"x":[true]},"c":4})", R"({"settings.json":["b","c"]})"},
        {"an absent file takes the desired bytes", "plugins/p/plugin.json", std::nullopt, "{ \"k\" : 1 }\n", true,
         "{ \"k\" : 1 }\n", R"({"plugins/p/plugin.json":["k"]})"},
        {"a current array is replaced whole", "settings.json", "[1, 2]", R"({"x": 1})", true, R"({"x": 1})",
         R"({"settings.json":["x"]})"},
        {"a desired array replaces and records nothing", "settings.json", R"({"a":1})", "[3]", true, "[3]", "<none>"},
        {"the extension is matched in any case", "SETTINGS.JSON", R"({"a":1})", R"({"b":2})", true, R"({"a":1,"b":2})",
         R"({"SETTINGS.JSON":["b"]})"},
        {"toml is written whole", "config.toml", "a = 1\n", "b = 2\n", true, "b = 2\n", "<none>"},
        {"jsonc is written whole but recorded", "hooks/x.jsonc", R"({"a":1})", "{\"k\": 1}", true, "{\"k\": 1}",
         R"({"hooks/x.jsonc":["k"]})"},
        {"an empty desired object records an empty list", "settings.json", R"({"a":1})", "{}", true, R"({"a":1})",
         R"({"settings.json":[]})"},
        {"not key-level writes whole", "settings.json", R"({"a":1})", R"({"b":2})", false, R"({"b":2})", "<none>"},
        {"numbers keep every digit", "settings.json",
         R"({"big": 123456789012345678901234567890, "f": 1.0e5, "n": {"x": [2.50, -0.0]}, "i": 18446744073709551615})",
         R"({"new": -98765432109876543210987})", true,
         R"({"big":123456789012345678901234567890,"f":1.0e5,"n":{"x":[2.50,-0.0]},"i":18446744073709551615,"new":-98765432109876543210987})",
         R"({"settings.json":["new"]})"},
        {"a repeated member takes its last value", "settings.json", R"({"a":1,"a":2.0,"b":3})", R"({"c":4,"c":5})", true,
         R"({"a":2.0,"b":3,"c":5})", R"({"settings.json":["c"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one target, so the whole tree is wiped, ledger included; otherwise the
        // entries of an earlier case would turn up in the ledger text expected by a later one.
        testing::remove_tree(root());
        testing::make_dirs(root());
        // 0640 differs from the 0644 that write_file gives by default, so the mode check below can
        // tell a kept mode from a fresh one.
        if (c.current) write_file(at(c.path), *c.current, 0640);
        auto r = write_managed_file(root(), c.path, c.desired, c.key_level);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(read_file(at(c.path)), c.expected);
        EXPECT_EQ(ledger(), c.expected_ledger);
        // Only a file that was there before has a mode to keep; the absent case is not checked for
        // one.
        if (c.current) {
            EXPECT_EQ(testing::mode_of(at(c.path)), 0640u);
        }
    }
}

// Four kinds of current file that a merge must not touch: text that does not parse, a link to a
// file, a file reached through a linked directory and a pipe.
TEST_F(ManagedWrites, KeyLevelWriteRefusals) {
    testing::make_dirs(dir.join("outside"));
    testing::make_symlink(dir.join("outside"), at("skills"));
    // This file is valid JSON and would merge without trouble, so only the links on the way to it
    // can cause the refusal.
    write_file(dir.join("outside/s.json"), R"({"theirs":1})");
    testing::make_symlink(dir.join("outside/s.json"), at("linked.json"));
    write_file(at("broken.json"), "{not json");
    // Opening a pipe for reading in the ordinary way waits for a writer, and there is none here,
    // so a write that did so would hang the test instead of returning a refusal.
    ASSERT_EQ(::mkfifo(at("pipe.json").c_str(), 0644), 0);
    struct Case {
        std::string path;
        ProviderErrorCode code;
        std::string detail;
    };
    // Links are reported as digest_mismatch, unreadable or unparsable files as
    // provider_unavailable. For skills/s.json the message names skills, the segment that is the
    // link, and not the file asked for.
    const Case cases[] = {
        {"broken.json", ProviderErrorCode::provider_unavailable,
         at("broken.json") + " does not parse as JSON; refused rather than overwriting it whole"},
        {"linked.json", ProviderErrorCode::digest_mismatch,
         at("linked.json") + " is a symbolic link and is not written through"},
        {"skills/s.json", ProviderErrorCode::digest_mismatch, at("skills") + " is a symbolic link and is not written through"},
        {"pipe.json", ProviderErrorCode::provider_unavailable, "cannot read " + at("pipe.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = write_managed_file(root(), c.path, R"({"mine":2})", true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().detail(), c.detail);
        // Refused before the ledger step: nothing is recorded for a write that did not happen.
        EXPECT_EQ(ledger(), "<none>");
    }
    // A refusal has to leave the bytes alone as well, both in the target and behind the links.
    EXPECT_EQ(read_file(at("broken.json")), "{not json");
    EXPECT_EQ(read_file(dir.join("outside/s.json")), R"({"theirs":1})");
}

// A desired file the reader refuses cannot be merged; written whole it would replace the
// user's members, so the write is refused and nothing is recorded.
TEST_F(ManagedWrites, ADesiredJsonFileTheReaderRefusesIsNotWritten) {
    write_file(at("settings.json"), "{\"mine\": 1}\n");
    // 1E400 follows the JSON grammar but lies beyond the range of a double, about 1.8E308, and the
    // reader refuses it; the second text breaks the grammar. Both must end in the same refusal.
    for (const char* desired : {R"({"a":1E400})", "{not json"}) {
        SCOPED_TRACE(desired);
        auto r = write_managed_file(root(), "settings.json", desired, true);
        ASSERT_FALSE(r);
        // The message blames the setup's file, unlike the refusal for a current file that does not
        // parse, so the user is not sent to mend a file that is fine.
        EXPECT_EQ(r.error(), core::WireRefusal::refusal(ProviderErrorCode::provider_unavailable,
                                                        "the setup's settings.json does not parse as JSON here; "
                                                        "refused rather than writing it over the file whole"));
        EXPECT_EQ(read_file(at("settings.json")), "{\"mine\": 1}\n");
        EXPECT_EQ(ledger(), "<none>");
    }
}

// The ledger goes first; a ledger that cannot be written stops the write of the file.
TEST_F(ManagedWrites, ALedgerWriteFailureIsReportedAndTheFileIsNotWritten) {
    write_file(at("settings.json"), R"({"a":1})");
    // The ledger is written to this staging file and then renamed into place, and the error names
    // both paths.
    const std::string staging = root() + "/.vesk-setup-system/.written-fields.json.staging";
    // The hook returns the errno to inject, or 0 to let the operation run. Matching on the
    // ledger's path limits the failure to its rename; a rename for settings.json itself would go
    // through.
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        return op == "rename" && path == ledger_path() ? EIO : 0;
    });
    auto r = write_managed_file(root(), "settings.json", R"({"b":2})", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(),
              "cannot promote " + staging + " to " + ledger_path() + ": Input/output error (os error 5)");
    // Were the file written first, it would now hold b with no record that the setup put it there,
    // and a withdrawal could not tell it from the user's members.
    EXPECT_EQ(read_file(at("settings.json")), R"({"a":1})");
}

// Each case starts from a ledger and a file as earlier writes could have left them, and withdraws
// s.json at key level.
TEST_F(ManagedWrites, WithdrawalsOfKeyLevelFiles) {
    struct Case {
        std::string name;
        std::string ledger;
        std::optional<std::string> current;
        std::optional<std::string> expected;  // none: the file is gone
        std::string expected_ledger;
    };
    // A missing entry and an empty list mean different things: without an entry the file is
    // removed whole, with an empty list it stays. The file is deleted only when a recorded member
    // was taken out and none is left, so "{ }" with a recorded but absent a stays as "{}". Other
    // entries such as t.json survive, and the ledger file itself goes with its last entry.
    const Case cases[] = {
        // a goes and d takes its place; c is then the last member and simply goes.
        {"swap removal order", R"({"s.json":["a","c"]})", R"({"a":1,"b":2,"c":3,"d":4})", R"({"d":4,"b":2})", "<none>"},
        {"the last members delete the file", R"({"s.json":["a","b"],"t.json":["x"]})", R"({"a":1,"b":2})", std::nullopt,
         R"({"t.json":["x"]})"},
        // Nothing recorded was taken out, so the file is the user's and stays.
        {"an empty list keeps the file", R"({"s.json":[]})", R"({"a":1})", R"({"a":1})", "<none>"},
        {"an empty object with none of its members keeps the file", R"({"s.json":["a"]})", "{ }", "{}", "<none>"},
        {"nothing recorded removes the file whole", R"({"t.json":["x"]})", R"({"a":1})", std::nullopt,
         R"({"t.json":["x"]})"},
        {"members not present are skipped, the file compacted", R"({"s.json":["zz"]})", "{ \"a\" : 1.50 }",
         R"({"a":1.50})", "<none>"},
        {"an absent file only drops the entry", R"({"s.json":["a"],"t.json":["x"]})", std::nullopt, std::nullopt,
         R"({"t.json":["x"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::remove_tree(root());
        // The target was just removed and is not made again here; write_file creates the missing
        // directories, the target included.
        write_file(ledger_path(), c.ledger);
        if (c.current) write_file(at("s.json"), *c.current);
        auto r = withdraw_managed_file(root(), "s.json", true);
        ASSERT_TRUE(r) << r.error().display();
        if (c.expected) {
            EXPECT_EQ(read_file(at("s.json")), *c.expected);
        } else {
            // This covers both a file that the withdrawal deleted and one that was absent from the
            // start.
            EXPECT_FALSE(exists(at("s.json")));
        }
        EXPECT_EQ(ledger(), c.expected_ledger);
    }
}

// The recorded a cannot be taken out of an array, and deleting the file would lose what the user
// put there. The ledger entry stays too, so a later withdrawal still knows which member to take
// out.
TEST_F(ManagedWrites, AWithdrawalFromSomethingElseThanAnObjectIsRefused) {
    write_file(ledger_path(), R"({"s.json":["a"]})");
    write_file(at("s.json"), "[1]");
    auto r = withdraw_managed_file(root(), "s.json", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), at("s.json") + " does not parse as a JSON object; refused rather than removing it whole");
    EXPECT_EQ(read_file(at("s.json")), "[1]");
    EXPECT_EQ(ledger(), R"({"s.json":["a"]})");
}

// A withdrawal whose ledger step fails reports it: the ledger never keeps naming members
// that are already gone without anyone hearing of it.
TEST_F(ManagedWrites, ALedgerWithdrawalFailureIsReported) {
    write_file(ledger_path(), R"({"s.json":["a"]})");
    write_file(at("s.json"), R"({"a":1,"b":2})");
    // s.json is the only entry, so dropping it removes the ledger file instead of rewriting it;
    // that is why the fault sits on unlink and not on rename.
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        return op == "unlink" && path == ledger_path() ? EIO : 0;
    });
    auto r = withdraw_managed_file(root(), "s.json", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "cannot remove " + ledger_path() + ": Input/output error (os error 5)");
}

// Runs both halves in sequence, with the ledger written by the first call as the only record the
// second has of what to remove.
TEST_F(ManagedWrites, WriteThenWithdrawGivesBackTheUsersFile) {
    const std::string users = R"({"theme":"dark","n":12345678901234567890123})";
    write_file(at("settings.json"), users);
    ASSERT_TRUE(write_managed_file(root(), "settings.json", R"({"model":"x","theme":"light"})", true));
    // theme keeps its first place with the new value and model is appended. Both names are
    // recorded, although theme was the user's member before.
    EXPECT_EQ(read_file(at("settings.json")), R"({"theme":"light","n":12345678901234567890123,"model":"x"})");
    ASSERT_TRUE(withdraw_managed_file(root(), "settings.json", true));
    // The user's value of a member the setup overwrote is gone with it; the rest stays.
    EXPECT_EQ(read_file(at("settings.json")), R"({"n":12345678901234567890123})");
    EXPECT_EQ(ledger(), "<none>");
}

// The instruction file is split into front matter, setup text and the marked region, and only the
// middle part belongs to the setup. The key_level argument is passed both as true and as false
// here, yet the file is never treated as JSON.
TEST_F(ManagedWrites, TheInstructionFileKeepsItsRegion) {
    const std::string fm = "---\nname: x\n---\n";
    const std::string region = B + "\nconsumer\n" + E + "\n";
    write_file(at("AGENTS.md"), fm + "old setup text\n" + region);
    // The last argument sets the mode: the file changes to 0600, whereas the calls without it keep
    // the mode that the file had.
    ASSERT_TRUE(write_managed_file(root(), "AGENTS.md", "new setup text\n", true, 0600));
    EXPECT_EQ(read_file(at("AGENTS.md")), fm + "new setup text\n" + region);
    EXPECT_EQ(testing::mode_of(at("AGENTS.md")), 0600u);

    ASSERT_TRUE(withdraw_managed_file(root(), "AGENTS.md", true));
    EXPECT_EQ(read_file(at("AGENTS.md")), fm + region);

    // Without front matter or a region nothing remains once the setup text is taken out, so the
    // file is deleted rather than left empty.
    write_file(at("AGENTS.md"), "no region\n");
    ASSERT_TRUE(withdraw_managed_file(root(), "AGENTS.md", false));
    EXPECT_FALSE(exists(at("AGENTS.md")));

    struct Case {
        std::string current;
        std::string desired;
        std::string detail;
    };
    // The byte 0xFE never occurs in UTF-8. Markers are ambiguous when the end comes before the
    // begin or when a begin is repeated; the first two cases have the fault in the desired text,
    // the third in the current file.
    const Case cases[] = {
        {"x", "bad \xfe", "instruction surface " + at("AGENTS.md") + " is not UTF-8: the text is not valid UTF-8"},
        {"x", E + B, "instruction surface " + at("AGENTS.md") + " has ambiguous markers"},
        {B + B + E, "fine", "instruction surface " + at("AGENTS.md") + " has ambiguous markers"},
    };
    for (const Case& c : cases) {
        write_file(at("AGENTS.md"), c.current);
        auto r = write_managed_file(root(), "AGENTS.md", c.desired, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail(), c.detail);
        // The checks must come before any byte is written, as the old text has to survive each
        // refusal.
        EXPECT_EQ(read_file(at("AGENTS.md")), c.current);
    }
}

TEST_F(ManagedWrites, RuntimeEntriesAreNeverRemoved) {
    write_file(at("plugins/known_marketplaces.json"), "runtime");
    write_file(at("plugins/mine/plugin.json"), "{}");
    write_file(at("plugins/top.txt"), "t");
    write_file(at("skills/user/SKILL.md"), "user file");
    // The link dangles until the next line creates elsewhere/keep behind it. Following it during
    // the removal would delete that file, which lies outside the target.
    testing::make_symlink(dir.join("elsewhere"), at("skills/link"));
    write_file(dir.join("elsewhere/keep"), "outside");
    ASSERT_TRUE(withdraw_managed_file(root(), "plugins", false));
    // The snapshot's keys are relative to plugins, and its single entry shows that the directory
    // mine is gone as well, not just the file in it.
    EXPECT_EQ(testing::snapshot_tree(at("plugins")),
              (std::map<std::string, std::string>{{"known_marketplaces.json", "file 0644 runtime"}}));
    // A managed directory without runtime entries goes whole, user files and links included,
    // and nothing a link points at is touched.
    ASSERT_TRUE(withdraw_managed_file(root(), "skills", true));
    EXPECT_FALSE(exists(at("skills")));
    EXPECT_EQ(read_file(dir.join("elsewhere/keep")), "outside");
    // Withdrawing what is not there succeeds.
    ASSERT_TRUE(withdraw_managed_file(root(), "agents/none.md", true));
}

// Nothing can stand beneath a file: withdrawing a path there, at any depth, finds nothing
// to remove and leaves the file as it is.
TEST_F(ManagedWrites, WithdrawingBeneathAFileFindsNothingThere) {
    // The files stand where the paths below expect directories. The system reports a lookup
    // beneath a regular file as ENOTDIR, not ENOENT, so a withdrawal that took only ENOENT to mean
    // absent would fail here.
    write_file(at("agents"), "mine");
    write_file(at("skills/x"), "mine too");
    write_file(at("plugins"), "and mine");
    // Taken once before all the withdrawals and compared once after them, so a change made by any
    // of the eight calls shows up.
    const std::map<std::string, std::string> before = testing::snapshot_tree(root());
    for (bool key_level : {false, true}) {
        for (std::string relative :
             {"agents/a.md", "skills/x/SKILL.md", "skills/x/references/r.md", "plugins/known_marketplaces.json"}) {
            auto r = withdraw_managed_file(root(), relative, key_level);
            EXPECT_TRUE(r) << relative << ": " << r.error().detail();
        }
    }
    EXPECT_EQ(testing::snapshot_tree(root()), before);
}

// Fills the target with managed entries, a runtime entry, two files that are not managed and a
// ledger, then checks everything that is left with one snapshot.
TEST_F(ManagedWrites, ResetRemovesEveryManagedEntryAndTheLedger) {
    for (std::string name : {"AGENTS.md", "config.toml", "sandbox.toml"}) write_file(at(name), name);
    for (std::string name : {"skills", "agents", "hooks", "workflows", "rules", "commands", "personas", "roles"}) {
        write_file(at(name + "/f"), name);
    }
    write_file(at("plugins/known_marketplaces.json"), "runtime");
    write_file(at("plugins/p.json"), "{}");
    write_file(at("auth.json"), "secret");
    write_file(at("notes.txt"), "user");
    write_file(ledger_path(), R"({"plugins/p.json":[]})");
    ASSERT_TRUE(reset_managed_surfaces(root()));
    // The ledger file is gone but its directory stays, empty. plugins stays only because it still
    // holds the runtime entry, while the other managed directories go whole.
    EXPECT_EQ(testing::snapshot_tree(root()), (std::map<std::string, std::string>{
                                                  {".vesk-setup-system", "dir 0755"},
                                                  {"auth.json", "file 0644 secret"},
                                                  {"notes.txt", "file 0644 user"},
                                                  {"plugins", "dir 0755"},
                                                  {"plugins/known_marketplaces.json", "file 0644 runtime"},
                                              }));
}

// Withdrawals into a batch remove at once but flush nothing on their own: its commit
// makes the directories that lost an entry durable, a directory emptied around a runtime
// entry included, by one flush of their file system.
TEST_F(ManagedWrites, WithdrawalsInABatchAreMadeDurableTogetherAtTheCommit) {
    for (std::string name : {"skills/a/1.md", "skills/a/2.md", "skills/b/1.md", "plugins/top.txt"}) {
        write_file(at(name), name);
    }
    write_file(at("plugins/known_marketplaces.json"), "runtime");
    std::vector<std::string> flushed;
    core::WriteBatch batch;
    {
        // This hook only observes: it returns 0 for every call, so nothing fails, and it notes
        // each flush in order.
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            if (op == "fsync" || op == "syncfs") flushed.emplace_back(std::string(op) + " " + std::string(path));
            return 0;
        });
        for (std::string relative : {"skills/a/1.md", "skills/a/2.md", "skills/b", "plugins"}) {
            ASSERT_TRUE(withdraw_managed_file(root(), relative, false, &batch)) << relative;
        }
        EXPECT_FALSE(exists(at("skills/a/1.md")));
        EXPECT_FALSE(exists(at("skills/b")));
        EXPECT_FALSE(exists(at("plugins/top.txt")));
        // The message is evaluated only when the check fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(flushed.empty()) << flushed.front();
        // The commit has to run while the hook is still in scope, or its flushes would not be
        // noted.
        ASSERT_TRUE(batch.commit());
    }
    // syncfs flushes the whole file system that holds the given path, so naming skills/a also
    // covers skills, which lost b, and plugins, which lost top.txt. No directory gets an fsync of
    // its own.
    EXPECT_EQ(flushed, (std::vector<std::string>{"syncfs " + at("skills/a"), "syncfs " + at("skills/a")}));
    EXPECT_EQ(read_file(at("plugins/known_marketplaces.json")), "runtime");
}

TEST_F(ManagedWrites, RemovalsStayInsideTheTarget) {
    write_file(at("keep"), "k");
    // The target itself counts as outside, however it is spelled: with a trailing slash, or as
    // x/.. where x does not even exist. The last path is a sibling of the target.
    for (std::string path : {root(), root() + "/", root() + "/x/..", dir.join("outside")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(remove_entry_synced(path, root()));
        EXPECT_FALSE(remove_managed_tree(path, root()));
    }
    EXPECT_TRUE(exists(at("keep")));
    // By its text skills/x lies inside the target, but the link leads out of it, so comparing path
    // prefixes is not enough to catch this one.
    testing::make_symlink(dir.join("outside"), at("skills"));
    write_file(dir.join("outside/x"), "x");
    auto r = withdraw_managed_file(root(), "skills/x", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ProviderErrorCode::digest_mismatch);
    EXPECT_TRUE(exists(dir.join("outside/x")));
}

}  // namespace
}  // namespace vss::engine::managed_writes_test
