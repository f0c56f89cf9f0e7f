// `status`, `backups`, `diff`, `hold` and `release` on temporary targets, as a person runs
// them: exact reports, nothing created in the target, refusals on standard error with
// the lines printed before them left standing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/backup/backup_fixture.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/tree_observation.hpp"
#include "core/state/provider_state.hpp"
#include "support/cost_growth.hpp"
#include "support/files.hpp"
#include "support/golden.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::target_reports_test {
namespace {

using core::test::slot;

// Has the same shape as short_text gives, seven characters of "sha256:" and twelve digits, so it
// can stand in the Identity line as it is.
const std::string EMPTY_IDENTITY = "sha256:e3b0c44298fc";  // no roots at all

// Every command of these tests but `list` goes through here with the catalog variable unset, so
// that a value in the environment of whoever runs the tests cannot change the expected reports.
RunResult run(const std::vector<std::string>& args) {
    RunOptions options;
    options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    return run_program(args, options);
}

// Cuts a digest to the form the reports print: 7 characters of "sha256:" and 12 digits make 19. A
// shorter text comes back whole, since substr stops at the end.
std::string short_text(const std::string& digest) { return digest.substr(0, 19); }

// A target where a setup was applied: two managed files recorded as written, a provider
// state recording the identity they give and the slot captured before it, and completed
// backup slots.
class AppliedTarget {
public:
    // The order matters: the managed files have to be on disk before identity() digests them, and
    // the state is written last because it carries that digest. Writing the state file afterwards
    // does not disturb the digest, since identity() excludes it by name.
    AppliedTarget() {
        write_file(dir.join("AGENTS.md"), "# agents\n");
        write_file(dir.join("config.toml"), "yolo = true\n");
        write_file(dir.join("sessions/today.json"), "{}");  // runtime: never part of the identity
        core::ProviderState state;
        state.provider_id = "vesk-setup-system";
        state.provider_version = "0.0.94";
        state.provider_build_digest = "sha256:b";
        state.harness_id = "vesk-build";
        state.canonical_target = dir.path();
        state.setup_stable_id = "setup_01M18ZSCSN1FTGQZW9NKTX006J";
        state.operation_id = "operation_applied";
        state.target_precondition_digest = "sha256:p";
        // The same two names identity() digests. Paths listed here are what `diff` can call
        // deleted once they are gone, as AppliedTargetWithBackups does with AGENTS.md.
        state.written_paths = {"AGENTS.md", "config.toml"};
        // Only the reference is recorded; no slot is made here. A test that wants backups in the
        // pool calls add_slot itself, and slot 4 is then the one `backups` marks as restored by
        // default.
        state.backup_ref = slot(4);
        state.target_identity_digest = identity();
        EXPECT_TRUE(core::write_provider_state(dir.path(), state));
        recorded_identity = state.target_identity_digest;
    }

    // Digests the two managed files as they stand at the time of the call, leaving out the state
    // file and the runtime names. Called in the constructor it gives the recorded identity; called
    // again after a file is changed or removed it gives the one `status` and `diff` should report
    // as observed.
    std::string identity() const {
        auto target = core::canonicalize_target(dir.path(), ".vesk-setup-system");
        std::vector<std::string> excluded = {"QUARN-VESK-PROVIDER.json"};
        for (std::string_view name : core::harness_descriptor().runtime_names) excluded.emplace_back(name);
        auto digest = core::digest_target_identity(*target, {"AGENTS.md", "config.toml"}, excluded);
        EXPECT_TRUE(digest);
        return *digest;
    }

    // Builds the path only and creates nothing, so tests can also use it to check that a slot does
    // not exist, as they do for slot 99.
    std::string slot_dir(unsigned number) const { return dir.join(".vesk-setup-system/backups/" + slot(number)); }

    // Writes a payload and a parsable slot.json, which together the commands accept as a completed
    // slot. Without a setup_id the record names no setup, and `backups` prints "setup none" for
    // it.
    void add_slot(unsigned number, std::optional<std::string> setup_id = std::nullopt) const {
        core::SlotRecord record = core::test::minimal_record(slot(number));
        record.setup_id = std::move(setup_id);
        write_file(slot_dir(number) + "/payload/AGENTS.md", "before");
        write_file(slot_dir(number) + "/slot.json", core::test::record_text(record));
    }

    TempDir dir;
    // The identity as it was at construction. It does not follow later edits, so comparing it with
    // a fresh identity() gives the two sides of a drift report.
    std::string recorded_identity;
};

// Runs each report on a bare directory and compares the whole output, then checks that the
// directory is still empty. All must succeed: having no state, no pool and no applied setup is an
// ordinary answer and not a refusal.
TEST(TargetReports, EmptyTargetReportsNothingAppliedAndCreatesNothing) {
    TempDir target;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"status", "--target", target.path()},
         "Target   " + target.path() + "\nIdentity " + EMPTY_IDENTITY +
             "\nSetup    none applied by vesk-setup-system\nBackups  0\n"},
        {{"backups", "--target", target.path()}, "No backups. One is captured before every change.\n"},
        {{"diff", "--target", target.path()}, "Nothing to compare: vesk-setup-system has applied no setup here.\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.status, 0) << c.args[0];
    }
    // The fourth report needs no target: the catalog.
    TempDir tmp;
    // Built by hand instead of through run() because the working directory and TMPDIR also have to
    // point into a scratch directory, apart from the target whose emptiness is checked below.
    RunOptions list_options;
    list_options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    list_options.env["TMPDIR"] = tmp.path();
    list_options.cwd = tmp.path();
    EXPECT_EQ(run_program({"list"}, list_options).out, golden("list.txt"));
    // Checked after all the reports have run, so a state directory or lock left behind by one of
    // them would show here.
    EXPECT_TRUE(snapshot_tree(target.path()).empty());
}

// Takes one target through three states and checks the reports in each: matching its record,
// drifted by a deleted file, and recorded without a setup name. The steps build on each other, so
// the deletion still counts in the last one.
TEST(TargetReports, AppliedTargetWithBackups) {
    AppliedTarget t;
    t.add_slot(1, "baseline");
    t.add_slot(4);
    // The text in HELD is the reason `backups` prints after "held:". The file is written directly,
    // so this test does not depend on the `hold` command.
    write_file(t.slot_dir(4) + "/HELD", "preserved native setup");
    const std::string& p = t.dir.path();
    const std::string identity = short_text(t.recorded_identity);

    EXPECT_EQ(run({"status", "--target", p}).out,
              "Target   " + p + "\nIdentity " + identity +
                  "\nSetup    setup_01M18ZSCSN1FTGQZW9NKTX006J\nApplied  operation operation_applied\n"
                  "Drift    none\nBackups  2\n");
    EXPECT_EQ(run({"backups", "--target", p}).out,
              "Backups of " + p + ", newest first:\n\n"
              "  slot-000000000004  (restored by default)  (held: preserved native setup)\n"
              "      before install, setup none\n"
              "  slot-000000000001\n"
              "      before install, setup baseline\n\n"
              "Restore a specific one with:  restore --backup <ref> --target <dir>\n");
    EXPECT_EQ(run({"diff", "--target", p}).out, "The target matches the setup recorded in it.\n");

    // Drift: a recorded file deleted.
    std::filesystem::remove(t.dir.join("AGENTS.md"));
    // Has to be taken after the removal: the digest now covers config.toml alone and so differs
    // from the recorded one, which is what turns the Drift line.
    const std::string observed = short_text(t.identity());
    EXPECT_EQ(run({"status", "--target", p}).out,
              "Target   " + p + "\nIdentity " + observed +
                  "\nSetup    setup_01M18ZSCSN1FTGQZW9NKTX006J\nApplied  operation operation_applied\n"
                  "Drift    the target has changed since it was applied\n"
                  "         run `diff` to see where, or `reinstall` to put it back\nBackups  2\n");
    std::string managed;
    // Builds the expected list from the descriptor, so names and order follow it. Only config.toml
    // is left of the managed names, AGENTS.md having just been deleted; sessions is a runtime name
    // and has no line of its own.
    for (std::string_view name : core::harness_descriptor().managed_names) {
        managed += std::string(name == "config.toml" ? "  present  " : "  absent   ") + std::string(name) + "\n";
    }
    // The fixture wrote its state by hand, with paths but no record of their contents. `diff` can
    // therefore name a path that is gone but not one that was edited, and it says so in the
    // parenthesis.
    EXPECT_EQ(run({"diff", "--target", p}).out,
              "The target has changed since setup_01M18ZSCSN1FTGQZW9NKTX006J was applied.\n"
              "  recorded " + identity + "\n  observed " + observed +
                  "\n\nFiles that differ from what was applied:\n  deleted  AGENTS.md\n"
                  "  (only files that are gone are named: no record here says what was applied)\n"
                  "\nThis provider owns:\n" + managed +
                  "\n`reinstall` puts the recorded setup back. Everything else is left alone.\n");

    // A last operation that named no setup.
    auto load = core::read_provider_state(p, "QUARN-VESK-PROVIDER.json");
    // Asserted and not merely expected, because load->state() below needs a state that was read
    // and is present; the && keeps is_present() from being asked of a failed load.
    ASSERT_TRUE(load && load->is_present());
    core::ProviderState unnamed = load->state();
    // Only the setup name goes; the operation and the recorded identity stay. `status` must still
    // print the Applied line, and `diff` must still find the drift and speak of "the recorded
    // setup" in place of a name.
    unnamed.setup_stable_id.reset();
    ASSERT_TRUE(core::write_provider_state(p, unnamed));
    RunResult status = run({"status", "--target", p});
    EXPECT_NE(status.out.find("\nSetup    none \u2014 the last operation named no setup\nApplied  operation "),
              std::string::npos)
        << status.out;
    EXPECT_TRUE(run({"diff", "--target", p}).out.starts_with("The target has changed since the recorded setup was applied.\n"));
}

// After a change, diff names each file that differs from what it left, and how: a written
// file changed or deleted, a file added under a directory this provider owns. The user's
// files that stood there before the change, and anything outside the owned names, are not
// named.
TEST(TargetReports, DiffNamesEachFileThatDiffersFromWhatWasApplied) {
    // Uses a real install where other tests use AppliedTarget, because only then is there a record
    // detailed enough for `diff` to tell changed and added files from deleted ones.
    TempDir dir;
    const std::string p = dir.path();
    // Stands under an owned directory before the install, so it tests that `diff` goes by what was
    // there at the time of the change, not merely by the directory a file lies in.
    write_file(p + "/skills/mine/SKILL.md", "the user's, from before");
    ASSERT_EQ(run({"install", "quarn-builder", "--target", p}).status, 0);
    EXPECT_EQ(run({"diff", "--target", p}).out, "The target matches the setup recorded in it.\n");

    // Four new files, of which two must be named: these first two lie under owned directories,
    // while notes.txt is no owned name and sessions is runtime state.
    write_file(p + "/skills/quarn-builder/references/notes.md", "added beside");
    write_file(p + "/agents/new.md", "added");
    write_file(p + "/notes.txt", "not an owned name");
    write_file(p + "/sessions/today.json", "{}");  // runtime
    const std::string added = "\nFiles that differ from what was applied:\n  added    agents/new.md\n"
                              "  added    skills/quarn-builder/references/notes.md\n";
    // Files added beside leave the recorded identity as it was, yet the target no longer
    // matches: the headline says what differs, never that it matches.
    EXPECT_EQ(run({"diff", "--target", p}).out,
              "Files were added beside what quarn-builder put in place; what it put there is unchanged.\n" + added);

    // Now two files the install itself wrote differ, one edited and one removed, so the headline
    // must turn from "added beside" to "has changed". The earlier additions stay listed.
    write_file(p + "/skills/quarn-builder/SKILL.md", "edited");
    std::filesystem::remove(p + "/agents/quarn-builder.md");
    const std::string diff = run({"diff", "--target", p}).out;
    EXPECT_TRUE(diff.starts_with("The target has changed since quarn-builder was applied.\n")) << diff;
    // The entries are ordered by path and not by kind of change; SKILL.md comes before references
    // because capitals sort first by byte value. The search runs from the heading to the next
    // section, so an extra line for the user's own skill, notes.txt or sessions would make it
    // fail.
    EXPECT_NE(diff.find("\n\nFiles that differ from what was applied:\n  added    agents/new.md\n"
                        "  deleted  agents/quarn-builder.md\n  changed  skills/quarn-builder/SKILL.md\n"
                        "  added    skills/quarn-builder/references/notes.md\n\nThis provider owns:\n"),
              std::string::npos)
        << diff;
}

// A provider state of many distinct members is read in time linear in its size: 80,000
// names (which a scan of every earlier member per name made take half a minute) take
// about eight times as long as 10,000, and give the ordinary report.
TEST(TargetReports, AStateFileOfManyMembersIsReadQuickly) {
    AppliedTarget t;
    const std::string file = t.dir.join("QUARN-VESK-PROVIDER.json");
    std::string recorded = read_file(file);
    ASSERT_TRUE(recorded.ends_with("}"));
    // Drops the closing brace so that members can be appended to the open object; each round adds
    // ",\"extra_0\":0" and so on and closes it again. The names are all distinct, which is the
    // costly case for a check against earlier members.
    recorded.pop_back();
    // Each round starts from the same recorded text, so the sizes do not add up from one
    // measurement to the next. Linear reading gives a growth near 8 for eight times the members,
    // quadratic reading one near 64.
    const double growth = eightfold_growth(10'000, [&](std::size_t members) {
        std::string text = recorded;
        for (std::size_t i = 0; i < members; ++i) text += ",\"extra_" + std::to_string(i) + "\":" + std::to_string(i);
        write_file(file, text + "}");
        RunResult r;
        // Only the program run is timed. Building and writing the large file stay outside, or
        // their cost would blur the growth being measured.
        const std::int64_t took = time_nanos([&] { r = run({"status", "--target", t.dir.path()}); });
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        // Shows that the real members were still read from among the extra ones. The rewritten
        // state file causes no drift, being excluded from the identity.
        EXPECT_NE(r.out.find("\nDrift    none\n"), std::string::npos) << r.out;
        return took;
    });
    EXPECT_LT(growth, LINEAR_GROWTH_LIMIT);
}

// Covers two kinds of failure: refusals that come before anything is printed, where standard
// output must be empty, and one that comes halfway through a report, where the lines already
// printed must remain.
TEST(TargetReports, RefusalsAndLinesPrintedBeforeThem) {
    TempDir other_schema;
    // Valid JSON with another schema number and no written paths. `status` refuses it with the way
    // out spelled out, while `diff` on the same target answers that there is nothing to compare.
    write_file(other_schema.join("QUARN-VESK-PROVIDER.json"), R"({"state_schema": 3})");
    RunResult status = run({"status", "--target", other_schema.path()});
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err, "vesk-setup-system: unsupported_operation: an operation acts on the files this provider "
                          "recorded writing, and " + other_schema.path() +
                              " holds a state file written before this build recorded them. Refused rather than "
                              "widened to AGENTS.md, config.toml, sandbox.toml, skills, agents, plugins, hooks, "
                              "workflows, rules, commands, personas, roles whole. Move " + other_schema.path() +
                              "/QUARN-VESK-PROVIDER.json aside and install again to establish a record (the files "
                              "stay as they are, and the install's backup keeps what it replaces), or point --target "
                              "at this product's own configuration home.\n");
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(run({"diff", "--target", other_schema.path()}).out,
              "Nothing to compare: vesk-setup-system has applied no setup here.\n");

    // `hold` and `release` are run without --backup here, yet the complaint is about the target:
    // the path is checked before the missing reference is.
    for (const char* command : {"status", "backups", "diff", "hold", "release"}) {
        RunResult relative = run({command, "--target", "relative/t"});
        EXPECT_EQ(relative.out, "") << command;
        EXPECT_EQ(relative.err, "vesk-setup-system: provider_unavailable: target must be absolute, got relative/t\n")
            << command;
        EXPECT_EQ(relative.status, 1) << command;
    }

    // A broken slot record fails the pool listing after status printed what it had.
    AppliedTarget t;
    // An unfinished object, so the slot directory exists but its record cannot be parsed. The
    // target and its state are sound, which lets `status` get as far as the Drift line before it
    // needs the pool.
    write_file(t.slot_dir(2) + "/slot.json", "{");
    RunResult broken = run({"status", "--target", t.dir.path()});
    EXPECT_TRUE(broken.out.starts_with("Target   " + t.dir.path() + "\n")) << broken.out;
    // Drift is the last line before the backup count, so ending here proves that no Backups line
    // was printed for a pool that could not be listed.
    EXPECT_TRUE(broken.out.ends_with("Drift    none\n")) << broken.out;
    EXPECT_EQ(broken.err, "vesk-setup-system: provider_unavailable: " + t.slot_dir(2) +
                              "/slot.json does not parse as a backup record\n");
    EXPECT_EQ(broken.status, 1);
}

// Runs holds and releases in sequence on one slot and checks, after each, both the message and the
// HELD file on disk.
TEST(HoldRelease, RoundTrip) {
    AppliedTarget t;
    t.add_slot(2);
    const std::string& p = t.dir.path();
    const std::string held = t.slot_dir(2) + "/HELD";
    const std::string hint = "  release it with:  release --backup slot-000000000002 --target " + p + "\n";
    // The steps depend on their order, each starting from the HELD file the one before left. A
    // second hold keeps the first reason: "later" is not stored. A reason is stored byte for byte,
    // with its leading spaces and newline; the first message shows the newline as \x0a, while the
    // "already held" message shows the reason trimmed. Releasing what is not held succeeds and
    // changes nothing.
    struct Step {
        std::vector<std::string> args;
        std::string out;
        // What HELD must contain after the step, exactly. The last step releases slot 99, and this
        // still checks slot 2, whose hold must survive.
        std::optional<std::string> held_content;  // none: no HELD file
    } steps[] = {
        {{"hold", "--backup", slot(2), "--target", p},
         "slot-000000000002 is held (no reason recorded). Retention will not reclaim it until it is released.\n" + hint,
         "no reason recorded"},
        {{"hold", "--backup", slot(2), "--reason", "later", "--target", p},
         "slot-000000000002 was already held (no reason recorded).\n" + hint, "no reason recorded"},
        {{"release", "--backup", slot(2), "--target", p},
         "slot-000000000002 is released and will be reclaimed like any other slot.\n", std::nullopt},
        {{"release", "--backup", slot(2), "--target", p}, "slot-000000000002 was not held; nothing to release.\n",
         std::nullopt},
        {{"hold", "--reason", "  keep for the audit\n", "--backup", slot(2), "--target", p},
         "slot-000000000002 is held (  keep for the audit\\x0a). Retention will not reclaim it until it is released.\n" +
             hint,
         "  keep for the audit\n"},
        {{"hold", "--backup", slot(2), "--target", p},
         "slot-000000000002 was already held (keep for the audit).\n" + hint, "  keep for the audit\n"},
        {{"release", "--backup", slot(99), "--target", p}, "slot-000000000099 was not held; nothing to release.\n",
         "  keep for the audit\n"},
    };
    for (const Step& s : steps) {
        RunResult r = run(s.args);
        EXPECT_EQ(r.out, s.out) << s.args[0];
        EXPECT_EQ(r.err, "") << s.args[0];
        EXPECT_EQ(r.status, 0) << s.args[0];
        if (s.held_content) {
            EXPECT_EQ(read_file(held), *s.held_content);
        } else {
            EXPECT_FALSE(exists(held));
        }
    }
    // Releasing an unknown slot answers politely but must not create its directory.
    EXPECT_FALSE(exists(t.slot_dir(99)));
}

// Each case must print nothing on standard output and exit with 1. Without --backup the message
// lists the slots to choose from, newest first, or says there are none. A malformed reference is
// told apart from a well-formed one that names no slot: "slot-7" lacks the padding and "Slot-" has
// the wrong case, while slot 99 is merely absent.
TEST(HoldRelease, Refusals) {
    AppliedTarget with_slots;
    with_slots.add_slot(1);
    with_slots.add_slot(3);
    TempDir without_slots;
    const std::string PU = "vesk-setup-system: provider_unavailable: ";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"hold", "--target", with_slots.dir.path()},
         PU + "hold requires --backup <ref>; this target holds slot-000000000003, slot-000000000001\n"},
        {{"release", "--target", with_slots.dir.path()},
         PU + "release requires --backup <ref>; this target holds slot-000000000003, slot-000000000001\n"},
        {{"hold", "--target", without_slots.path()}, PU + "hold requires --backup <ref>, and this target has no backups\n"},
        {{"release", "--target", without_slots.path()},
         PU + "release requires --backup <ref>, and this target has no backups\n"},
        {{"hold", "--backup", "slot-7", "--target", with_slots.dir.path()},
         PU + "slot-7 is not a backup reference: integrity_mismatch: slot-7 is not a backup reference\n"},
        {{"release", "--backup", "Slot-000000000001", "--target", with_slots.dir.path()},
         PU + "Slot-000000000001 is not a backup reference: integrity_mismatch: Slot-000000000001 is not a backup "
              "reference\n"},
        {{"hold", "--backup", slot(99), "--target", with_slots.dir.path()},
         PU + "slot-000000000099 is not a completed slot in this pool\n"},
        {{"hold", "--backup", slot(1), "--target", without_slots.path()},
         PU + "slot-000000000001 is not a completed slot in this pool\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
    }
    // Nothing was created: no slot for the unknown name, no pool in the bare target.
    EXPECT_FALSE(exists(with_slots.slot_dir(99)));
    EXPECT_TRUE(snapshot_tree(without_slots.path()).empty());
}

// A state directory or pool that is a link leads into another target's backups: every
// report, hold and release refuses it as the changing commands do, and a slot entry that
// is a link is no slot of this pool. The other pool's slot and its HELD stay untouched.
TEST(HoldRelease, ALinkedStateDirectoryOrPoolIsNeitherReadNorChanged) {
    // The target the links lead to is complete and has a held slot, so a command that followed a
    // link would find something to report or change instead of failing for want of a slot.
    AppliedTarget other;
    other.add_slot(2);
    const std::string other_state = other.dir.join(".vesk-setup-system");
    const std::string other_held = other.slot_dir(2) + "/HELD";
    write_file(other_held, "the other target's hold");

    // Two ways in are tried: here the state directory is real and only the pool inside it is a
    // link, while below the state directory itself is one. They are refused with different
    // messages.
    TempDir linked_pool;
    make_dirs(linked_pool.join(".vesk-setup-system"));
    make_symlink(other_state + "/backups", linked_pool.join(".vesk-setup-system/backups"));
    TempDir linked_state;
    make_symlink(other_state, linked_state.join(".vesk-setup-system"));

    const std::string PU = "vesk-setup-system: provider_unavailable: ";
    const std::string refused_pool = PU + "cannot protect local recovery storage\n";
    const std::string refused_state = PU + linked_state.join(".vesk-setup-system") + " exists but is not a plain directory\n";
    for (const auto& [target, err] : {std::pair{linked_pool.path(), refused_pool}, {linked_state.path(), refused_state}}) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"status", "--target", target},
                 {"backups", "--target", target},
                 {"hold", "--backup", slot(2), "--target", target},
                 {"release", "--backup", slot(2), "--target", target},
             }) {
            RunResult r = run(args);
            EXPECT_EQ(r.err, err) << args[0] << " " << target;
            EXPECT_EQ(r.status, 1) << args[0] << " " << target;
        }
        // The protocol's answer carries the same refusal.
        RunResult json = run({"status", "--target", target, "--json"});
        // Turns the expected standard error line into the bare detail: the program name and reason
        // go from the front, the newline from the end. The reason has its own field in the JSON.
        std::string detail = err.substr(PU.size());
        detail.pop_back();
        EXPECT_EQ(json.out, R"({"state":"refused","rejected":true,"reason":"provider_unavailable","detail":")" + detail +
                                "\"}\n");
        // With --json a refusal is a proper answer, carried in the state and rejected fields, so
        // the exit status is 0 where the plain form of the same command gives 1.
        EXPECT_EQ(json.status, 0);
    }

    // A real pool whose slot entry is a link to the other target's slot.
    TempDir linked_slot;
    // State directory and pool are real this time, so the commands get past the checks above and
    // it is the single slot entry that must be told from a real slot.
    make_dirs(linked_slot.join(".vesk-setup-system/backups"));
    make_symlink(other.slot_dir(2), linked_slot.join(".vesk-setup-system/backups/" + slot(2)));
    const std::string p = linked_slot.path();
    // No slot of this pool; the entry is what the gate holds planning for, as status says.
    EXPECT_EQ(run({"backups", "--target", p}).out,
              "No backups. One is captured before every change.\n\nbackup slot " + slot(2) +
                  " was left incomplete by a capture that stopped part way; settle it with:  vesk-setup-system "
                  "recover-operation --target " + p + " --json\n");
    RunResult hold = run({"hold", "--backup", slot(2), "--target", p});
    EXPECT_EQ(hold.err, PU + "slot-000000000002 is not a completed slot in this pool\n");
    RunResult release = run({"release", "--backup", slot(2), "--target", p});
    // The slot behind the link does have a HELD file, so this answer shows that `release` did not
    // look through the link.
    EXPECT_EQ(release.out, "slot-000000000002 was not held; nothing to release.\n");
    EXPECT_EQ(release.status, 0);

    // Comes last, after every command that might have written or removed the file through one of
    // the three links.
    EXPECT_EQ(read_file(other_held), "the other target's hold");
}

}  // namespace
}  // namespace vss::testing::target_reports_test
