// install, select, reinstall, restore, remove and adopt on temporary targets, as a person
// runs them: exact reports on standard output, refusals on standard error, and what the
// target holds afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/state/provider_state.hpp"
#include "protocol_fixture.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::maintenance_changes_test {
namespace {

// This line appears word for word in the reports of both applying and removing a setup. Reports
// are compared as whole strings, so the two leading spaces and the closing newline are part of the
// expected text.
const std::string RECORDED_ONLY =
    "  only the files this provider recorded writing go; anything else under the same root is left alone\n";

// Pads the number with zeros to twelve digits, so slot(12) is "slot-000000000012". An int's text
// is shorter than twelve characters, so the subtraction cannot wrap below zero.
std::string slot(int n) {
    std::string digits = std::to_string(n);
    return "slot-" + std::string(12 - digits.size(), '0') + digits;
}

// Gives each test its own target directory beside its own catalog of setups. Commands run as
// separate programs with the catalog passed through the environment, and `ok` and `refused` check
// status and both streams before handing back the text. Expected reports are partly built from the
// state file the program has just written, so they have to be composed after the command they
// describe.
class MaintenanceChanges : public ::testing::Test {
protected:
    // The two setups share the root `skills` but no file. Going from base to other therefore has
    // to take three files away and write one, which shows removal and writing apart from each
    // other.
    void SetUp() override {
        make_dirs(target);
        make_setup("base", {{"AGENTS.md", "# base\n"}, {"config.toml", "model = \"m\"\n"}, {"skills/x/SKILL.md", "x"}});
        make_setup("other", {{"skills/o/SKILL.md", "o"}});
    }

    // A setup is a `setup.json` beside a `home` tree whose relative paths are those laid into the
    // target: home/skills/x/SKILL.md becomes skills/x/SKILL.md. The id is put into the JSON as it
    // stands, so it must need no escaping.
    void make_setup(const std::string& id, const std::map<std::string, std::string>& files) {
        write_file(catalog + "/" + id + "/setup.json",
                   R"({"schema_version":1,"id":")" + id + R"(","description":"for tests"})");
        for (const auto& [path, content] : files) write_file(catalog + "/" + id + "/home/" + path, content);
    }

    // The catalog reaches the program through its environment, so a test that wants the built-in
    // setups cannot use this helper and calls `run_program` with its own options.
    RunResult run(const std::vector<std::string>& args) const {
        RunOptions options;
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = catalog;
        return run_program(args, options);
    }
    // A command that must succeed; its standard output.
    std::string ok(const std::vector<std::string>& args) const {
        // These are EXPECT checks because a fatal assertion needs a function returning void. After
        // a failure the test goes on with whatever was printed, so look at the first failure
        // reported.
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // A command that must be refused; its standard error.
    std::string refused(const std::vector<std::string>& args, const std::string& out = "") const {
        // Standard output is compared too: a refusal must not leave part of a report there. It has
        // to be empty unless the caller passes other text.
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, out);
        return r.err;
    }

    // Read from disk at each call, so it shows what the last command left. A missing or unreadable
    // state fails the test and gives an empty state, which lets the caller read fields without
    // touching an absent value.
    core::ProviderState state() const {
        auto load = core::read_provider_state(target, "QUARN-VESK-PROVIDER.json");
        EXPECT_TRUE(load && load->is_present());
        return load && load->is_present() ? load->state() : core::ProviderState{};
    }
    // Reports print the first 19 characters of the recorded digest, and the expected text cuts it
    // to the same length.
    std::string identity() const { return state().target_identity_digest.substr(0, 19); }
    // Call this after the change it describes: `identity()` reads the state that change wrote. The
    // slot number is that of the capture taken before the change, so the first install into a
    // fresh target reports slot 1.
    std::string applied_report(const std::string& id, int slot_number) const {
        return "Applied setup " + id + " to " + target + ".\n" + RECORDED_ONLY + "  previous state captured as " +
               slot(slot_number) + "\n  target identity now " + identity() + "\n";
    }
    // The lines of a change's report naming the files of the user's it replaced or removed.
    std::string yours(int slot_number, const std::vector<std::string>& paths) const {
        // These lines follow straight on from the end of a change's report, as in
        // applied_report("base", 2) + yours(2, {"AGENTS.md"}), with the same slot number in both.
        // The paths must be given in the order the program prints them.
        std::string text = "  replaced or removed bytes of yours, kept in " + slot(slot_number) + ":\n";
        for (const std::string& path : paths) text += "    " + path + "\n";
        return text + "  get them back with:  restore --backup " + slot(slot_number) + " --target " + target +
               "\n  " + slot(slot_number) + " is held as the only copy of them, past the pool's bound; let it go "
               "with:  release --backup " + slot(slot_number) + " --target " + target + "\n";
    }

    // Declared before `target` and `catalog`, which are initialized from it: members are built in
    // the order of declaration, so moving it below them would call `join` on an object not yet
    // made.
    TempDir dir;
    std::string target = dir.join("t");
    std::string catalog = dir.join("catalog");
};

// Follows one target through its normal life. The install's record is the fixed point: status
// prints it, diff measures the edit against it, and the reinstall has to come back to it.
TEST_F(MaintenanceChanges, InstallThenStatusThenDiffAfterAChangeThenReinstall) {
    const std::string installed = ok({"install", "base", "--target", target});
    EXPECT_EQ(installed, applied_report("base", 1));
    EXPECT_EQ(read_file(target + "/skills/x/SKILL.md"), "x");
    // Kept as a copy because the reinstall rewrites the state file; the last check of the test
    // compares the new record with this earlier digest.
    const core::ProviderState first = state();
    EXPECT_EQ(first.written_paths, (std::vector<std::string>{"AGENTS.md", "config.toml", "skills/x/SKILL.md"}));
    EXPECT_EQ(first.setup_stable_id, "base");

    // One backup is counted although the target was empty: the install captures the state before
    // it even when there is nothing of the user's in it.
    EXPECT_EQ(ok({"status", "--target", target}),
              "Target   " + target + "\nIdentity " + identity() + "\nSetup    base\nApplied  operation " +
                  first.operation_id + "\nDrift    none\nBackups  1\n");

    // The edit touches no state file, so `identity()` below still gives the identity recorded by
    // the install, which is what the diff prints as recorded.
    write_file(target + "/AGENTS.md", "# edited\n");
    const std::string diff = ok({"diff", "--target", target});
    // The observed identity is the digest of the edited tree; the lines around it are fixed.
    const std::string head = "The target has changed since base was applied.\n  recorded " + identity() + "\n";
    ASSERT_TRUE(diff.starts_with(head)) << diff;
    // The blank line right after AGENTS.md closes the list, so the match fails if config.toml or
    // the skill, both untouched, were named as well.
    EXPECT_NE(diff.find("\n\nFiles that differ from what was applied:\n  changed  AGENTS.md\n\nThis provider owns:"),
              std::string::npos)
        << diff;
    // Presence is told by top-level name: `skills` is present because base wrote a file below it.
    // The other nine of the twelve names are absent but still listed, since the provider would own
    // them if they appeared.
    EXPECT_TRUE(diff.ends_with("\nThis provider owns:\n  present  AGENTS.md\n  present  config.toml\n"
                               "  absent   sandbox.toml\n  present  skills\n  absent   agents\n  absent   plugins\n"
                               "  absent   hooks\n  absent   workflows\n  absent   rules\n  absent   commands\n"
                               "  absent   personas\n  absent   roles\n\n"
                               "`reinstall` puts the recorded setup back. Everything else is left alone.\n"))
        << diff;

    // The edited AGENTS.md no longer holds the bytes last written there, so the reinstall treats
    // it as the user's and names slot 2 as the place that keeps it. The two untouched files are
    // not listed.
    const std::string reinstalled = ok({"reinstall", "--target", target});
    EXPECT_EQ(reinstalled, applied_report("base", 2) + yours(2, {"AGENTS.md"}));
    EXPECT_EQ(read_file(target + "/AGENTS.md"), "# base\n");
    EXPECT_EQ(ok({"diff", "--target", target}), "The target matches the setup recorded in it.\n");
    // The previous identity is the one the install recorded, not a digest of the edited tree that
    // the reinstall found.
    EXPECT_EQ(state().previous_verified_identity, first.target_identity_digest);
}

TEST_F(MaintenanceChanges, SelectReplacesTheSetupAndUnknownSetupsAreNamed) {
    ok({"install", "base", "--target", target});
    // The report carries no lines about the user's files: those of base that go away are still
    // exactly as base wrote them.
    const std::string selected = ok({"select", "other", "--target", target});
    EXPECT_EQ(selected, applied_report("other", 2));
    EXPECT_FALSE(exists(target + "/skills/x/SKILL.md"));
    EXPECT_EQ(read_file(target + "/skills/o/SKILL.md"), "o");
    // The record is replaced, not added to. If base's paths stayed in it, a later removal would
    // act on files that the current setup never wrote.
    EXPECT_EQ(state().written_paths, std::vector<std::string>{"skills/o/SKILL.md"});

    // Setup names are matched by case, so `Base` is not `base`. The refusal names the catalog in
    // use and the ids in it, which is how a user can tell that it stands in for the built-in one.
    EXPECT_EQ(refused({"install", "Base", "--target", target}),
              "vesk-setup-system: provider_unavailable: Base is not a setup of the catalog in use, " + catalog +
                  ", which replaces the built-in one; it holds base, other\n");
    // The variable is taken out of the environment, so the program falls back on the setups it
    // ships with. Adding or renaming a built-in setup changes the list expected below.
    RunOptions builtin;
    builtin.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    RunResult r = run_program({"install", "nightly", "--target", target}, builtin);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vesk-setup-system: provider_unavailable: nightly is not a setup; this build ships baseline, "
                     "full-auto, minimal, quarn-builder\n");
}

// The file names are taken from the recorded state rather than written out here, so the content of
// the built-in setup can change without touching this test.
TEST_F(MaintenanceChanges, TheBuiltInBaselineInstallsIntoAnEmptyTarget) {
    RunOptions builtin;
    builtin.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    RunResult r = run_program({"install", "baseline", "--target", target}, builtin);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, applied_report("baseline", 1));
    // Without this check an empty record would make the loop below pass while proving nothing.
    EXPECT_FALSE(state().written_paths.empty());
    for (const std::string& path : state().written_paths) EXPECT_TRUE(exists(target + "/" + path)) << path;
}

// The slot numbers tell the story: the install takes slot 1, the reinstall slot 2, the default
// restore slot 3 and the restore by reference slot 4. A restore is a change like the others and
// captures what it replaces.
TEST_F(MaintenanceChanges, RestoreByDefaultAndByReference) {
    EXPECT_EQ(refused({"restore", "--target", target}),
              "vesk-setup-system: provider_unavailable: this target has no backup to restore\n");
    EXPECT_FALSE(exists(target + "/.vesk-setup-system"));  // made before planning, and taken away with the refusal
    // Two different failures: `slot-1` lacks the twelve digits and is refused for its form, while
    // slot 9 below is well formed and refused because the target has no such backup.
    EXPECT_EQ(refused({"restore", "--backup", "slot-1", "--target", target}),
              "vesk-setup-system: digest_mismatch: slot-1 is not a backup reference\n");
    EXPECT_EQ(refused({"restore", "--backup", slot(9), "--target", target}),
              "vesk-setup-system: provider_unavailable: " + slot(9) + " is not a completed backup of this target\n");

    // Slot 1 holds the target as it was before anything was applied, which is why restoring it at
    // the end of the test takes the setup's files away.
    ok({"install", "base", "--target", target});
    write_file(target + "/skills/x/SKILL.md", "edited");
    ok({"reinstall", "--target", target});  // slot 2 holds the edit

    // The most recent backup is the one that was newest when the command started. That is slot 2;
    // slot 3, captured by this very restore, must not be picked, or the restore would lay back
    // what is already there.
    EXPECT_EQ(ok({"restore", "--target", target}), "Restored the most recent backup, " + slot(2) + ", into " + target +
                                                       ".\n  state before this restore captured as " + slot(3) + "\n");
    EXPECT_EQ(read_file(target + "/skills/x/SKILL.md"), "edited");
    // Slot 2 was captured while base was in place, so the restored target is again recorded as
    // holding base, edit included.
    EXPECT_EQ(state().setup_stable_id, "base");

    // Back to before the first install: the skill goes away. A state file is still present
    // afterwards, as `state()` requires, but it records no written path.
    EXPECT_EQ(ok({"restore", "--backup", slot(1), "--target", target}),
              "Restored " + slot(1) + " into " + target + ".\n  state before this restore captured as " + slot(4) +
                  "\n");
    EXPECT_FALSE(exists(target + "/skills/x/SKILL.md"));
    EXPECT_EQ(state().written_paths, std::vector<std::string>{});
}

// With the provider state file taken away after a change, `status` and `remove` say that it
// is missing and what that means, and the way out they give takes the setup's files away.
TEST_F(MaintenanceChanges, AMissingStateFileIsNamedWithAWayOutThatWorks) {
    ok({"install", "base", "--target", target});
    std::filesystem::remove(target + "/QUARN-VESK-PROVIDER.json");
    // The same advice appears in two reports with different text around it: status indents it by
    // nine spaces, remove by two. It carries its own newline, so the line about backups follows
    // directly.
    const std::string means = "without it nothing here is known to be vesk-setup-system's, so `remove` removes "
                              "nothing; to take away what a setup put here, install it again (which records its "
                              "files), then remove it:  install <id> --target " + target + ", then remove --target " +
                              target + "\n";
    const std::string status = ok({"status", "--target", target});
    EXPECT_NE(status.find("\nSetup    unknown: QUARN-VESK-PROVIDER.json, which records what vesk-setup-system "
                          "applied here, is missing\n         " + means + "Backups  1\n"),
              std::string::npos)
        << status;
    // Having nothing to remove is not a failure: the command ends with status 0 and says why on
    // standard output.
    EXPECT_EQ(ok({"remove", "--target", target}), "Nothing to remove: QUARN-VESK-PROVIDER.json, which records what "
                                                  "vesk-setup-system wrote at " + target + ", is missing.\n  " + means);
    // Follows the advice just printed. The setup's files are already in place, but the install has
    // to run through all the same, since its record is what lets the removal take them.
    ok({"install", "base", "--target", target});
    ok({"remove", "--target", target});
    for (const char* path : {"AGENTS.md", "config.toml", "skills/x/SKILL.md"}) {
        EXPECT_FALSE(exists(target + "/" + path)) << path;
    }
}

TEST_F(MaintenanceChanges, RemoveTakesOnlyWhatWasRecordedAndLeavesTheUsersFiles) {
    // A target never touched is reported as such, and the check after it makes sure that asking
    // did not leave a state directory behind.
    EXPECT_EQ(ok({"remove", "--target", target}), "Nothing to remove: vesk-setup-system has applied no setup at " +
                                                      target + ", and none of what it declares is here.\n");
    EXPECT_FALSE(exists(target + "/.vesk-setup-system"));

    // One file lies under `skills`, a root the provider also writes to, and one lies outside its
    // names altogether. The first shows that removal goes by recorded path, not by whole root.
    write_file(target + "/skills/mine/SKILL.md", "the user's");
    write_file(target + "/notes.txt", "the user's too");
    ok({"install", "base", "--target", target});
    // Slot 2, as the install took slot 1. No lines about bytes of the user's follow, because the
    // removed files were as the install had written them.
    EXPECT_EQ(ok({"remove", "--target", target}),
              "Removed the files vesk-setup-system recorded writing from " + target + ".\n" + RECORDED_ONLY +
                  "  previous state captured as " + slot(2) + "\n  restore it with:  restore --target " + target + "\n");
    EXPECT_FALSE(exists(target + "/skills/x/SKILL.md"));
    EXPECT_FALSE(exists(target + "/AGENTS.md"));
    EXPECT_EQ(read_file(target + "/skills/mine/SKILL.md"), "the user's");
    EXPECT_EQ(read_file(target + "/notes.txt"), "the user's too");
    // The state file outlives the removal but names no setup. That is what the reinstall below
    // runs into: there is a record, with nothing in it to apply again.
    EXPECT_EQ(state().setup_stable_id, std::nullopt);

    EXPECT_EQ(refused({"reinstall", "--target", target}),
              "vesk-setup-system: provider_unavailable: the recorded state names no setup, so there is nothing to "
              "re-apply\n");
}

// A change that would leave the target as it is captures nothing and says so, so that a row
// of them evicts no backup: the edit a removal replaced stays in its slot however many
// removals follow.
TEST_F(MaintenanceChanges, AChangeThatChangesNothingCapturesNothing) {
    // Lists the slots in the pool. The snapshot's keys are paths relative to the pool, so a key
    // without a slash is a direct entry and the files inside a slot are skipped.
    const auto pool = [&] {
        std::vector<std::string> names;
        for (const auto& [name, entry] : snapshot_tree(target + "/.vesk-setup-system/backups")) {
            if (name.find('/') == std::string::npos) names.push_back(name);
        }
        return names;
    };
    ok({"install", "base", "--target", target});
    // Three different commands come to the same end here because the outcome depends on what the
    // target would hold afterwards, not on the command asked for.
    const std::string same = "Nothing to change: " + target + " already holds setup base as it would be applied.\n";
    EXPECT_EQ(ok({"reinstall", "--target", target}), same);
    EXPECT_EQ(ok({"install", "base", "--target", target}), same);
    EXPECT_EQ(ok({"select", "base", "--target", target}), same);
    EXPECT_EQ(pool(), std::vector<std::string>{slot(1)});

    // With this edit the first removal replaces bytes of the user's, so slot 2 becomes the only
    // place holding them and must survive what follows.
    write_file(target + "/AGENTS.md", "# edited\n");
    EXPECT_EQ(ok({"remove", "--target", target}),
              "Removed the files vesk-setup-system recorded writing from " + target + ".\n" + RECORDED_ONLY +
                  "  previous state captured as " + slot(2) + "\n  restore it with:  restore --target " + target +
                  "\n" + yours(2, {"AGENTS.md"}));
    // Eleven is one more than the ten slots the pool keeps beside held ones, as the pruning test
    // below counts them. If each of these removals captured a slot, the pool would be pushed past
    // its bound.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(ok({"remove", "--target", target}),
                  "Nothing to remove: vesk-setup-system recorded writing no file at " + target + ".\n");
    }
    EXPECT_EQ(pool(), (std::vector<std::string>{slot(1), slot(2)}));

    // The first restore changes the target and takes slot 3. Asked for again, the same restore
    // finds the target already as the slot would make it, and the pool stays at three.
    ok({"restore", "--backup", slot(2), "--target", target});
    EXPECT_EQ(read_file(target + "/AGENTS.md"), "# edited\n");
    EXPECT_EQ(ok({"restore", "--backup", slot(2), "--target", target}),
              "Nothing to restore: " + target + " already holds what " + slot(2) + " would lay back.\n");
    EXPECT_EQ(pool(), (std::vector<std::string>{slot(1), slot(2), slot(3)}));

    // Recorded files that are all gone still leave the record to change.
    for (const char* path : {"AGENTS.md", "config.toml", "skills/x/SKILL.md"}) {
        ASSERT_EQ(::unlink((target + "/" + path).c_str()), 0) << path;
    }
    // Restoring slot 2 brought back a record listing three files. They are gone from the disk, but
    // clearing that list is itself a change to the target's state, so slot 4 is captured instead
    // of reporting nothing to remove.
    EXPECT_NE(ok({"remove", "--target", target}).find("previous state captured as " + slot(4)), std::string::npos);
    EXPECT_EQ(state().written_paths, std::vector<std::string>{});
}

// Every change names the files whose bytes it replaced or removed that are not what this
// provider last wrote there, and the slot that keeps them; files it wrote and nobody
// touched since, and files it leaves alone, are not named.
TEST_F(MaintenanceChanges, EveryChangeNamesTheUsersFilesItReplaced) {
    // No state exists yet, so whatever the install finds at its paths counts as the user's.
    // notes.md lies outside the provider's names and must stay unnamed and untouched through all
    // the changes.
    write_file(target + "/AGENTS.md", "# the user's own\n");
    write_file(target + "/config.toml", "model = \"mine\"\n");
    write_file(target + "/notes.md", "beside, left alone\n");
    const std::string installed = ok({"install", "base", "--target", target});
    EXPECT_EQ(installed, applied_report("base", 1) + yours(1, {"AGENTS.md", "config.toml"}));

    write_file(target + "/config.toml", "model = \"edited\"\n");
    // Going to the other setup removes AGENTS.md, config.toml and the skill, yet only config.toml
    // is named: the other two still hold what the install wrote.
    const std::string selected = ok({"select", "other", "--target", target});
    EXPECT_EQ(selected, applied_report("other", 2) + yours(2, {"config.toml"}));

    write_file(target + "/skills/o/SKILL.md", "edited");
    // The restore removes the other setup's edited skill to bring base back, so that edit is
    // reported under slot 3, the capture made just before.
    EXPECT_EQ(ok({"restore", "--backup", slot(2), "--target", target}),
              "Restored " + slot(2) + " into " + target + ".\n  state before this restore captured as " + slot(3) +
                  "\n" + yours(3, {"skills/o/SKILL.md"}));
    EXPECT_EQ(read_file(target + "/config.toml"), "model = \"edited\"\n");

    // Each slot named gives back what it says.
    ok({"restore", "--backup", slot(1), "--target", target});
    EXPECT_EQ(read_file(target + "/AGENTS.md"), "# the user's own\n");
    EXPECT_EQ(read_file(target + "/config.toml"), "model = \"mine\"\n");
    EXPECT_EQ(read_file(target + "/notes.md"), "beside, left alone\n");
}

// Where a capture makes the pool hold more than it keeps, the report names each slot it
// no longer keeps; a slot keeping the only copy of bytes of the user's a change replaced is
// held for them, listed so by `backups`, and goes only once the user lets it go.
TEST_F(MaintenanceChanges, ThePoolPrunesOldSlotsButKeepsTheUsersOnlyCopyUntilReleased) {
    write_file(target + "/AGENTS.md", "# the user's own\n");
    const std::string installed = ok({"install", "base", "--target", target});
    EXPECT_EQ(installed, applied_report("base", 1) + yours(1, {"AGENTS.md"}));
    // Changes that replace nothing of the user's: each of their slots is retention's.
    std::string report;
    // Even numbers select other and odd ones base, so each step differs from what the target holds
    // and really captures. The loop variable is also the number of the slot the step takes.
    for (int n = 2; n <= 12; ++n) {
        report = ok({"select", n % 2 == 0 ? "other" : "base", "--target", target});
        // Up to slot 11 the pool has the held slot 1 and ten others, and nothing is dropped. Slot
        // 12 makes eleven others, so the oldest of them, slot 2, goes.
        if (n < 12) {
            EXPECT_EQ(report.find("is no longer kept"), std::string::npos) << n << ": " << report;
        }
    }
    EXPECT_EQ(report, applied_report("other", 12) + "  " + slot(2) + " (before replace) is no longer kept\n");
    const std::string pool = target + "/.vesk-setup-system/backups/";
    EXPECT_FALSE(exists(pool + slot(2)));
    ASSERT_TRUE(exists(pool + slot(1)));
    const std::string listing = ok({"backups", "--target", target});
    // The listing has to give the reason for the hold and the change that caused it, since this is
    // where a user learns why slot 1 outlives slot 2.
    EXPECT_NE(listing.find("  " + slot(1) + "  (held: the only copy of bytes of yours that install replaced or "
                           "removed)\n      before install, setup none\n"),
              std::string::npos)
        << listing;

    EXPECT_EQ(ok({"release", "--backup", slot(1), "--target", target}),
              slot(1) + " is released and will be reclaimed like any other slot.\n");
    report = ok({"select", "base", "--target", target});
    // Once released, slot 1 counts like the others. Slots 1 and 3 to 13 make twelve, two more than
    // the pool keeps, so this one change drops both slot 3 and slot 1 and reports them in that
    // order.
    EXPECT_EQ(report, applied_report("base", 13) + "  " + slot(3) + " (before replace) is no longer kept\n  " +
                          slot(1) + " (before install) is no longer kept\n");
    EXPECT_FALSE(exists(pool + slot(1)));
}

// What a capture could not copy, or a withdrawal would take whole, refuses the change
// before a slot or a journal exists, so nothing is left owed to a recovery the terminal
// has no command for, and the next change goes through once the cause is gone.
TEST_F(MaintenanceChanges, WhatWouldLoseTheUsersBytesIsRefusedBeforeAnyCapture) {
    const std::string pool = target + "/.vesk-setup-system/backups";
    // Lists only entries of the slot form at the top of the pool, and answers with an empty list
    // where the pool does not exist, so a refusal that leaves no pool compares equal to no slots.
    const auto slots = [&] {
        std::vector<std::string> names;
        if (!exists(pool)) return names;  // a refusal before the change began takes the pool away
        for (const auto& [name, entry] : snapshot_tree(pool)) {
            if (name.starts_with("slot-") && name.find('/') == std::string::npos) names.push_back(name);
        }
        return names;
    };

    make_dirs(target + "/skills/mine");
    // The named pipe lies under `skills`, an owned root, though the setup being installed writes
    // nothing near it. A capture covers the owned names and not just the files about to be
    // written, so the pipe still stops the change.
    ASSERT_EQ(::mkfifo((target + "/skills/mine/pipe").c_str(), 0644), 0);
    EXPECT_EQ(refused({"install", "other", "--target", target}),
              "vesk-setup-system: special_file_not_allowed: a backup captures content, and these owned paths are "
              "special files rather than content: skills/mine/pipe. Nothing has been changed. Move them out of the "
              "namespaces this provider owns.\n");
    EXPECT_EQ(slots(), std::vector<std::string>{});
    EXPECT_FALSE(exists(target + "/.vesk-setup-system/journal.json"));
    EXPECT_FALSE(exists(target + "/skills/o"));
    ASSERT_EQ(::unlink((target + "/skills/mine/pipe").c_str()), 0);
    // With the pipe gone the install goes through and takes slot 1, as the last check shows: the
    // refused attempt used up no number.
    ok({"install", "base", "--target", target});

    // A recorded file that a hand-edited state or the user turned into a directory.
    ASSERT_EQ(::unlink((target + "/skills/x/SKILL.md").c_str()), 0);
    // Writing below the old file's path makes SKILL.md a directory with a user's file in it, while
    // the state still records that path as a file the provider wrote.
    write_file(target + "/skills/x/SKILL.md/notes.md", "the user's");
    // The lock file is left out because a change writes to it before it gets as far as refusing.
    // Everything else, with the state file and the pool, is compared.
    const auto files = [&] {
        auto tree = snapshot_tree(target);
        std::erase_if(tree, [](const auto& e) { return e.first.starts_with(".vesk-setup-system/target.lock"); });
        return tree;
    };
    const auto before = files();
    // Both commands would have to clear the recorded path, one to take the setup away and one to
    // lay it again, so both must stop at the directory.
    for (const char* command : {"remove", "reinstall"}) {
        EXPECT_EQ(refused({command, "--target", target}),
                  "vesk-setup-system: provider_unavailable: " + target + "/skills/x/SKILL.md is recorded as a file "
                  "this provider wrote, and is a directory now; refused rather than removing it whole\n");
    }
    EXPECT_EQ(files(), before);
    EXPECT_EQ(slots(), std::vector<std::string>{slot(1)});
}

// A link in a setup's tree is refused while the change is planned: laying the tree would
// refuse it only after the capture and the journal.
TEST_F(MaintenanceChanges, ASetupTreeHoldingALinkIsRefusedBeforeAnyCapture) {
    // The setup also holds an ordinary file, so the check that `skills` is absent shows that no
    // part of the tree was laid before the link was found.
    make_setup("linked", {{"skills/l/SKILL.md", "l"}});
    make_dirs(dir.join("elsewhere"));
    // The link leads to a directory that exists, so the refusal is for being a link and not for
    // pointing nowhere.
    make_symlink(dir.join("elsewhere"), catalog + "/linked/home/skills/l/refs");
    EXPECT_EQ(refused({"install", "linked", "--target", target}),
              "vesk-setup-system: link_not_allowed: setup linked holds a symbolic link at skills/l/refs; a setup's "
              "files are copied, and no link is followed\n");
    EXPECT_FALSE(exists(target + "/skills"));
    EXPECT_FALSE(exists(target + "/.vesk-setup-system/journal.json"));
    EXPECT_FALSE(exists(target + "/.vesk-setup-system/backups/" + slot(1)));
}

// A file of the user's at the staging name of a file the change writes goes into the slot
// before the write truncates it, and a restore puts it back.
TEST_F(MaintenanceChanges, AUsersFileAtAStagingNameIsCapturedFirst) {
    // The program stages a file as its name with a dot before and `.staging` after, in the same
    // directory: config.toml becomes .config.toml.staging. One of the two files stands at the
    // target's top, the other inside an owned directory.
    write_file(target + "/.config.toml.staging", "the user's, under an unlucky name");
    write_file(target + "/skills/x/.SKILL.md.staging", "the user's too");
    ok({"install", "base", "--target", target});
    // The install used this name for its own stage and then moved the stage into place, so the
    // user's file is gone from the target and the slot holds its bytes.
    EXPECT_FALSE(exists(target + "/.config.toml.staging"));
    const std::string payload = target + "/.vesk-setup-system/backups/" + slot(1) + "/payload";
    EXPECT_EQ(read_file(payload + "/.config.toml.staging"), "the user's, under an unlucky name");
    EXPECT_EQ(read_file(payload + "/skills/x/.SKILL.md.staging"), "the user's too");
    ok({"restore", "--backup", slot(1), "--target", target});
    EXPECT_EQ(read_file(target + "/.config.toml.staging"), "the user's, under an unlucky name");
    EXPECT_EQ(read_file(target + "/skills/x/.SKILL.md.staging"), "the user's too");
}

TEST_F(MaintenanceChanges, AStateOfAnOlderSchemaIsRefusedNotTakenForNothing) {
    write_file(target + "/AGENTS.md", "# written by an older build\n");
    write_file(target + "/QUARN-VESK-PROVIDER.json", R"({"state_schema":3,"written":["AGENTS.md"]})");
    // The message spells out the provider's twelve names. A name added to or dropped from them
    // changes this text as well as the list that the diff test expects.
    EXPECT_EQ(refused({"remove", "--target", target}),
              "vesk-setup-system: unsupported_operation: an operation acts on the files this provider recorded "
              "writing, and " + target + " holds a state file written before this build recorded them. Refused "
              "rather than widened to AGENTS.md, config.toml, sandbox.toml, skills, agents, plugins, hooks, "
              "workflows, rules, commands, personas, roles whole. Move " + target +
              "/QUARN-VESK-PROVIDER.json aside and install again to establish a record (the files stay as they are, "
              "and the install's backup keeps what it replaces), or point --target at this product's own "
              "configuration home.\n");
    EXPECT_EQ(read_file(target + "/AGENTS.md"), "# written by an older build\n");
    // Reinstall meets the same file with another refusal: it needs the recorded setup rather than
    // the list of files, so it names the schema and points to install.
    EXPECT_EQ(refused({"reinstall", "--target", target}),
              "vesk-setup-system: provider_unavailable: nothing is recorded here to reinstall: " + target +
              "/QUARN-VESK-PROVIDER.json is of schema 3, which this build does not read; move it aside and use "
              "`install <setup>` to choose one\n");
}

// A change refused before it began leaves no state directory, pool or lock file of its own
// making; one that was there before stays as it was.
TEST_F(MaintenanceChanges, AChangeRefusedBeforeItBeganLeavesNothingItMade) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // what the user has in the target
        std::vector<std::string> command;
        const char* refusal;  // the start of the refusal's text
    };
    const std::string older_state = R"({"state_schema":3,"written":["AGENTS.md"]})";
    // The refusals come from different places: reading the state, choosing a backup, and checking
    // the paths to be written, where `skills` is a file but base needs a directory of that name.
    // Only the start of each message is compared.
    const Case cases[] = {
        {"a state of an older schema", {{"QUARN-VESK-PROVIDER.json", older_state}}, {"remove"},
         "vesk-setup-system: unsupported_operation: "},
        {"nothing to restore", {{"AGENTS.md", "# mine\n"}}, {"restore"}, "vesk-setup-system: provider_unavailable: "},
        {"a file where a directory is made", {{"skills", "a file"}}, {"install", "base"}, "vesk-setup-system: "},
    };
    const std::string state_dir = target + "/.vesk-setup-system";
    for (const Case& c : cases) {
        // Each refusal runs twice. Without a state directory beforehand there must be none
        // afterwards; with one, it must not be taken away as if the change had made it.
        for (const bool was_there : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (was_there ? ", state directory there before" : ""));
            // Starts from an empty target, so nothing left by the case before can hide or fake a
            // leftover of this one.
            std::filesystem::remove_all(target);
            make_dirs(target);
            for (const auto& [path, content] : c.files) write_file(target + "/" + path, content);
            if (was_there) make_dirs(state_dir, 0700);
            const auto before = snapshot_tree(target);
            std::vector<std::string> command = c.command;
            command.insert(command.end(), {"--target", target});
            const std::string err = refused(command);
            EXPECT_TRUE(err.starts_with(c.refusal)) << err;
            EXPECT_EQ(exists(state_dir), was_there);
            if (was_there) {
                auto after = snapshot_tree(target);
                // Inside a state directory that was there already, the lock file and the empty
                // pool may remain, so both are taken out of the comparison. Only the pool's own
                // entry is erased: a slot inside it has a key of its own and would still fail the
                // check.
                after.erase(".vesk-setup-system/target.lock");
                after.erase(".vesk-setup-system/backups");
                EXPECT_EQ(after, before);
            } else {
                // Here nothing is excused: the whole tree has to be as it was, modes included.
                EXPECT_EQ(snapshot_tree(target), before);
            }
        }
    }
}

// Adds the stamp another provider left in the target. `adopt` checks the files the stamp claims,
// captures the target, moves the stamp into the state directory and records the provider's own
// state, which the inherited helpers then read.
class Adoption : public MaintenanceChanges {
protected:
    std::string stamp_path() const { return target + "/QUARN-VESK-BUILD-SETUP.json"; }
    void write_stamp(const std::string& text) const { write_file(stamp_path(), text); }
    // A stamp holds bare hex digits, so the seven-character prefix of the program's digest form is
    // cut off.
    static std::string hex(const std::string& content) { return core::sha256_digest_text(content).substr(7); }
};

TEST_F(Adoption, AdoptsALegacyStampReportingEachClaimedFile) {
    // Together with the stamp this gives one file of each kind: AGENTS.md matches its digest, the
    // skill was edited since, and config.toml is claimed but not there.
    write_file(target + "/AGENTS.md", "# kept\n");
    write_file(target + "/skills/x/SKILL.md", "edited since");
    // The stamp names another directory as its target, which brings the opening notice, and has a
    // field the program does not know, which must not stop the adoption.
    write_stamp(R"({"schema_version":1,"product_name":"old-provider","build_version":"7","setup_id":"baseline",)"
                R"("canonical_target":"/elsewhere","extra":true,"managed_files":{"skills/x/SKILL.md":")" +
                hex("x") + R"(","AGENTS.md":")" + hex("# kept\n") + R"(","config.toml":")" + hex("") + R"("}})");
    // Files are listed in order of path, though the stamp names the skill first. Two of three
    // counts the missing file along with the changed one. The long run of spaces in the middle is
    // part of the exact text.
    EXPECT_EQ(ok({"adopt", "--target", target}),
              "This stamp was written for /elsewhere, and is being adopted at " + target +
                  ".\n  every path it claims is checked against this target, not that one\n"
                  "old-provider wrote QUARN-VESK-BUILD-SETUP.json for setup \"baseline\", build 7.\n"
                  "  intact   AGENTS.md\n  missing  config.toml\n  changed  skills/x/SKILL.md\n"
                  "  2 of 3 are not what the stamp recorded; they are adopted as they are, and              the "
                  "backup below holds them\n\nvesk-setup-system now owns " + target +
                  ".\n  previous state captured as " + slot(1) +
                  "\n  the old stamp is kept at .vesk-setup-system/adopted/QUARN-VESK-BUILD-SETUP.json\n");
    EXPECT_FALSE(exists(stamp_path()));
    EXPECT_TRUE(exists(target + "/.vesk-setup-system/adopted/QUARN-VESK-BUILD-SETUP.json"));
    EXPECT_EQ(state().setup_stable_id, "baseline");
    // Adoption takes files as they stand and writes none of them back to what the stamp recorded.
    EXPECT_EQ(read_file(target + "/skills/x/SKILL.md"), "edited since");
    // The stamp it moved is in the slot, so that undoing the adoption puts it back.
    EXPECT_EQ(read_file(target + "/.vesk-setup-system/backups/" + slot(1) + "/payload/QUARN-VESK-BUILD-SETUP.json"),
              read_file(target + "/.vesk-setup-system/adopted/QUARN-VESK-BUILD-SETUP.json"));
}

// The claimed files that stand are recorded as this provider's, as they are: status and
// diff see an edit of them, remove takes them, and the slot before the adoption gives them
// (and the stamp) back.
TEST_F(Adoption, TheClaimedFilesThatStandAreRecordedAsWritten) {
    write_file(target + "/AGENTS.md", "# kept\n");
    write_file(target + "/skills/x/SKILL.md", "edited since");
    write_file(target + "/notes.md", "the user's");
    // A claim reached through a link is no file this provider writes.
    write_file(dir.join("elsewhere/a.md"), "not in the target");
    // `agents` is an owned name and the digest claimed for the file behind it is right, so the
    // link alone is what keeps it out of the record.
    make_symlink(dir.join("elsewhere"), target + "/agents");
    write_stamp(R"([1,"old-provider","7","baseline",")" + target + R"(",{"AGENTS.md":")" + hex("# kept\n") +
                R"(","skills/x/SKILL.md":")" + hex("x") + R"(","config.toml":")" + hex("") +
                R"(","agents/a.md":")" + hex("not in the target") + R"("}])");
    // Read now because the adoption moves the stamp away; the restore at the end must bring back
    // these same bytes.
    const std::string stamp = read_file(stamp_path());
    ok({"adopt", "--target", target});
    // Two of the four claims are recorded: config.toml is not there and agents/a.md is reached
    // through the link. The edited skill counts, as it stands in the target.
    EXPECT_EQ(state().written_paths, (std::vector<std::string>{"AGENTS.md", "skills/x/SKILL.md"}));
    // There is no drift although the skill differs from the stamp's digest: from the adoption on,
    // files are measured against how they stood then.
    EXPECT_NE(ok({"status", "--target", target}).find("\nDrift    none\n"), std::string::npos);
    EXPECT_EQ(ok({"diff", "--target", target}), "The target matches the setup recorded in it.\n");

    write_file(target + "/AGENTS.md", "# edited after the adoption\n");
    EXPECT_NE(ok({"status", "--target", target}).find("\nDrift    "), std::string::npos);
    EXPECT_NE(ok({"diff", "--target", target}).find("Files that differ from what was applied:\n  changed  AGENTS.md\n"),
              std::string::npos);

    // Only AGENTS.md, edited after the adoption, is named as the user's. The skill was edited
    // before it, so those bytes are the recorded ones and go without a mention.
    const std::string removed = ok({"remove", "--target", target});
    EXPECT_TRUE(removed.ends_with(yours(2, {"AGENTS.md"}))) << removed;
    EXPECT_FALSE(exists(target + "/AGENTS.md"));
    EXPECT_FALSE(exists(target + "/skills/x/SKILL.md"));
    EXPECT_EQ(read_file(target + "/notes.md"), "the user's");

    ok({"restore", "--backup", slot(1), "--target", target});
    EXPECT_EQ(read_file(target + "/AGENTS.md"), "# kept\n");
    EXPECT_EQ(read_file(target + "/skills/x/SKILL.md"), "edited since");
    EXPECT_EQ(read_file(stamp_path()), stamp);
    EXPECT_EQ(read_file(dir.join("elsewhere/a.md")), "not in the target");
}

// In the array form the values go by position: schema, product, build, setup, target, files. The
// target named is the real one and the claimed file matches, so neither the notice of another
// target nor the count of differing files is printed.
TEST_F(Adoption, TheArrayFormAndAnIntactTargetPrintNoNotice) {
    write_file(target + "/AGENTS.md", "# kept\n");
    write_stamp(R"([1,"old-provider","7","base\"line",")" + target + R"(",{"AGENTS.md":")" + hex("# kept\n") +
                R"("}])");
    // The setup's name contains a quotation mark, which the report prints escaped inside its own
    // quotes.
    EXPECT_EQ(ok({"adopt", "--target", target}),
              "old-provider wrote QUARN-VESK-BUILD-SETUP.json for setup \"base\\\"line\", build 7.\n"
              "  intact   AGENTS.md\n\nvesk-setup-system now owns " + target + ".\n  previous state captured as " +
                  slot(1) + "\n  the old stamp is kept at .vesk-setup-system/adopted/QUARN-VESK-BUILD-SETUP.json\n");
}

TEST_F(Adoption, StampsThatCannotBeAdoptedAreRefusedBeforeAnythingChanges) {
    const std::string prefix = "vesk-setup-system: provider_unavailable: ";
    EXPECT_EQ(refused({"adopt", "--target", target}),
              prefix + target + " holds no QUARN-VESK-BUILD-SETUP.json; there is nothing to adopt\n");
    struct Case {
        std::string stamp;
        std::string message;
    };
    // The four fields that a valid stamp has beside its schema and files, so that a case using it
    // is wrong in one respect only.
    const std::string good_tail = R"(,"product_name":"p","build_version":"1","setup_id":"s","canonical_target":"/t")";
    // Each message is compared from its start, which leaves the parser's own words open in the
    // first case. In the fifth, Agents.md is refused for its case and skills/x, which is owned, is
    // not named; the list comes sorted, capitals first. In the sixth the path starts with an owned
    // name but steps out of it again.
    const std::vector<Case> cases = {
        {"not json", " is not a stamp this build understands: "},
        {R"({"schema_version":1})", " is not a stamp this build understands: missing field `product_name`"},
        {R"({"schema_version":1,"schema_version":1)" + good_tail + R"(,"managed_files":{}})",
         " is not a stamp this build understands: duplicate field `schema_version`"},
        {R"({"schema_version":2)" + good_tail + R"(,"managed_files":{}})",
         " is schema 2, and this build reads 1; adopting a record it cannot read would be claiming files it did not "
         "check"},
        {R"({"schema_version":1)" + good_tail + R"(,"managed_files":{"notes.txt":"a","Agents.md":"b","skills/x":"c"}})",
         " claims Agents.md, notes.txt, which vesk-setup-system does not own; adopting it would record ownership of "
         "files no              later operation of this provider would write, restore or remove"},
        {R"({"schema_version":1)" + good_tail + R"(,"managed_files":{"skills/../x":"a"}})",
         " claims skills/../x, which vesk-setup-system does not own; adopting it would record ownership of files no  "
         "            later operation of this provider would write, restore or remove"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        // Overwrites the stamp of the case before, which its refusal left in place.
        write_stamp(c.stamp);
        const std::string err = refused({"adopt", "--target", target});
        EXPECT_TRUE(err.starts_with(prefix + stamp_path() + c.message)) << err;
        // The adoption must be turned down before it makes even its state directory; otherwise a
        // failed attempt would look like a target in use.
        EXPECT_FALSE(exists(target + "/.vesk-setup-system"));
    }
}

// A slot record that does not parse made every change fail in the pruning after its
// capture, one more slot left behind each time. Each change reads the pool's records
// first and refuses before it writes anything, naming the record and the way out; once
// that slot is moved out of the pool the same change goes on.
TEST_F(Adoption, ADamagedSlotRecordRefusesEveryChangeBeforeItWritesAnything) {
    const std::string pool = target + "/.vesk-setup-system/backups";
    // A number the test's own commands do not reach first: an install here takes slot 1, so the
    // damaged entry cannot be mistaken for that backup.
    const std::string damaged = pool + "/" + slot(5);
    const std::string moved = dir.join("moved-slot");
    const std::string plan_file = dir.join("plan.json");
    // The terminal prints this text after its prefix and the protocol carries it as the refusal's
    // detail, so both are checked against the one string.
    const std::string detail = damaged + "/slot.json does not parse as a backup record; no change can prune the "
                               "backups while it stands, so nothing has been changed. Move " + damaged + " out of " +
                               pool + " and changes can go on";
    // A protocol change: its status, and its answer as the line printed.
    const auto protocol_backup = [&] {
        // Plans afresh at each call, because the loop runs the change twice, before and after the
        // damaged slot is moved away, over the same plan file.
        ApprovedPlan plan = plan_to_file(plan_words(target, "backup"), plan_file);
        return run_quiet(apply_words(target, plan));
    };
    struct Case {
        std::string name;
        bool installed;  // `install base` first, which leaves slot 1
        std::function<RunResult()> change;
    };
    // The inner function keeps its own copy of the words: it is stored in the case and called long
    // after this call has returned and its parameter is gone.
    const auto command = [&](std::vector<std::string> words) {
        return [this, words] { return run(words); };
    };
    const std::vector<Case> cases = {
        {"install", false, command({"install", "base", "--target", target})},
        {"select", true, command({"select", "other", "--target", target})},
        {"reinstall", true, command({"reinstall", "--target", target})},
        {"restore", true, command({"restore", "--target", target})},
        {"remove", true, command({"remove", "--target", target})},
        {"adopt", false, command({"adopt", "--target", target})},
        {"apply-operation of a backup", true, protocol_backup},
    };
    // Everything in the target but the lock file, which a change annotates first.
    const auto tree = [&] {
        auto t = snapshot_tree(target);
        t.erase(".vesk-setup-system/target.lock");
        return t;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The moved slot of the case before has to go too: a directory cannot be renamed onto one
        // that still has something in it.
        remove_tree(target);
        remove_tree(moved);
        make_dirs(target);
        if (c.installed) ok({"install", "base", "--target", target});
        // A stamp claiming no files is enough here, since the refusal must come from the pool and
        // not from anything the stamp says.
        if (c.name == "adopt") write_stamp(R"([1,"old-provider","7","baseline",")" + target + R"(",{}])");
        make_dirs(target + "/.vesk-setup-system", 0700);  // as the program keeps them
        make_dirs(pool, 0700);
        // JSON cut off after its first key, so the record is there but cannot be parsed. The
        // payload directory beside it gives the entry the usual layout of a slot.
        write_file(damaged + "/slot.json", "{\"backup_ref\":");
        make_dirs(damaged + "/payload");
        // Taken after the damage is in place, so the comparison also shows that the refused change
        // neither repaired nor removed the broken slot.
        const auto before = tree();

        RunResult refused_run = c.change();
        if (c.name.starts_with("apply-operation")) {
            // A protocol refusal is an answer.
            EXPECT_EQ(refused_run.status, 0);
            EXPECT_EQ(refused_run.out, refusal_line("provider_unavailable", detail));
        } else {
            EXPECT_EQ(refused_run.status, 1);
            EXPECT_EQ(refused_run.err, "vesk-setup-system: provider_unavailable: " + detail + "\n");
        }
        EXPECT_EQ(tree(), before);

        // The slot goes outside the target but stays in the same temporary directory, so a plain
        // rename can move it. This is the way out that the refusal gives.
        ASSERT_EQ(std::rename(damaged.c_str(), moved.c_str()), 0);
        // The very same change, run again with nothing else altered, must now succeed, which shows
        // that the refused attempt left nothing in its way.
        RunResult done = c.change();
        EXPECT_EQ(done.status, 0) << done.out << done.err;
        EXPECT_EQ(done.err, "");
        if (c.name.starts_with("apply-operation")) {
            EXPECT_EQ(text_member(answer_of(done), "state"), "verified");
        }
        // No journal may remain after the change has finished, since one left standing would mean
        // work still owed to a recovery.
        EXPECT_FALSE(exists(target + "/.vesk-setup-system/journal.json"));
    }
}

}  // namespace
}  // namespace vss::testing::maintenance_changes_test
