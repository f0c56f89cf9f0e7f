/*
 * Runs backup capture and restore against a real directory tree in a temporary folder. A typical
 * test fills the target, captures a slot into the pool, changes or resets the target, lays the
 * slot's payload back and compares whole trees, file modes included. Plain slots, which save the
 * paths listed for an action, and native slots, which save a coverage snapshot, go through the
 * same restore call but leave different results. The remaining tests cover the checks around a
 * capture: the ledger of written fields, the capture mode and its digests, failed captures and the
 * hold on a slot. Order matters throughout, since a slot records the target as it stood at the
 * call.
 */
#include "engine/capture/backup_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/backup/backup_pool.hpp"
#include "core/backup/slot_record.hpp"
#include "core/fs/tree_observation.hpp"
#include "engine/capture/capture_mode.hpp"
#include "engine/capture/capture_paths.hpp"
#include "engine/capture/native_coverage.hpp"
#include "engine/capture/slot_restore.hpp"
#include "engine/forward/managed_removal.hpp"
#include "engine/forward/managed_writes.hpp"
#include "engine/forward/written_fields.hpp"
#include "engine/region/instruction_region.hpp"
#include "engine/state/target_state_dir.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::backup_capture_test {
namespace {

using core::TargetScope;
using protocol::OperationKind;
using testing::exists;
using testing::read_file;
using testing::snapshot_tree;
using testing::write_file;
using Tree = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// Gives each test its own temporary target with an opened state directory and slot pool. The path
// helpers build on the canonical target path held in state, not on the path the temporary folder
// was asked for, so they agree with the paths the engine itself reports.
class BackupCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // File modes are part of the compared trees, so the mask is fixed: with 022, a file
        // created without an explicit mode becomes 0644 and a directory 0755, whatever shell
        // started the run.
        old_mask_ = ::umask(022);
        testing::make_dirs(dir.join("target"));
        auto canonical = core::canonicalize_target(dir.join("target"), ".vesk-setup-system");
        ASSERT_TRUE(canonical) << canonical.error().display();
        auto opened = open_target_state_dir(*canonical);
        ASSERT_TRUE(opened) << opened.error().display();
        state = std::move(*opened);
    }
    // The mask belongs to the whole process, so it is put back for the tests that follow.
    void TearDown() override { ::umask(old_mask_); }

    std::string target() const { return state.target.path; }
    std::string at(const std::string& relative) const { return target() + "/" + relative; }
    std::string slot_dir(const std::string& name) const { return state.pool.path + "/" + name; }
    std::string payload(const std::string& name) const { return slot_dir(name) + "/payload"; }

    SlotOrigin origin() const {
        SlotOrigin o;
        o.operation = "install";
        o.operation_id = "op-1";
        o.target_identity_digest = "sha256:" + std::string(64, '0');
        return o;
    }
    // EXPECT is used because the fatal ASSERT macros cannot appear in a function that returns a
    // value. A failed or absent record therefore marks the test as failed and yields a default
    // record, instead of dereferencing an empty result.
    core::SlotRecord record_of(const std::string& name) const {
        auto record = core::read_backup_record(slot_dir(name));
        EXPECT_TRUE(record && *record);
        return record && *record ? **record : core::SlotRecord{};
    }
    // The capture an apply makes before `action`: its paths, then a plain slot.
    std::string capture_for(ApplyAction action, const Strings& owned, CaptureActionData data = {},
                            std::optional<TargetScope> scope = std::nullopt) {
        // A failed listing is reported here, then the capture goes on with an empty list; a failed
        // capture ends as an empty slot name. Callers get a string either way, and the test is
        // already marked as failed.
        auto paths = list_capture_paths(target(), scope, owned, action, data);
        EXPECT_TRUE(paths) << paths.error().display();
        auto name = capture_backup_slot(state.pool, target(), paths.value_or(Strings{}), origin());
        EXPECT_TRUE(name) << name.error().display();
        return name.value_or("");
    }
    // The whole target but its state directory.
    Tree target_tree() const {
        // Keys are paths relative to the target, so one prefix test drops the state directory and
        // what lies beneath it. Captures change the engine's own state, which would otherwise make
        // before and after trees differ.
        Tree tree = snapshot_tree(target());
        std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".vesk-setup-system"); });
        return tree;
    }
    // The modes differ on purpose (0600, 0640, 0644, 0755 and a 0700 directory), so a restore that
    // falls back to default modes shows up in the tree comparison. auth.json and
    // plugins/known_marketplaces.json are there as files a plain capture must leave out.
    void fill() {
        write_file(at("AGENTS.md"), "# mine\n", 0600);
        write_file(at("skills/a/SKILL.md"), "skill", 0644);
        write_file(at("skills/a/run.sh"), "#!/bin/sh\n", 0755);
        ::chmod(at("skills/a").c_str(), 0700);
        write_file(at("plugins/known_marketplaces.json"), "runtime", 0600);
        write_file(at("plugins/p/plugin.json"), "{}", 0644);
        write_file(at("settings.json"), R"({"user":1})", 0640);
        write_file(at("auth.json"), "secret", 0600);
    }

    // Declared before state because members are destroyed in reverse order: state goes away first,
    // while the temporary directory still exists.
    testing::TempDir dir;
    TargetStateDir state;
    mode_t old_mask_ = 0;
};

TEST_F(BackupCapture, TheStateDirectoryAndPool) {
    EXPECT_EQ(testing::mode_of(state.state_dir), 0700u);
    EXPECT_TRUE(exists(state.pool.path));
    // The trailing slash and the uncanonicalized path must still resolve to the same target and
    // pool as the fixture's.
    auto named = target_backups_path(dir.join("target") + "/");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->pool.path, state.pool.path);
    EXPECT_EQ(named->target.path, target());
    // Looking up the pool fails while the target directory does not exist. Once it exists the
    // lookup succeeds, yet it must not create the state directory as a side effect.
    auto fresh = target_backups_path(dir.join("fresh"));
    EXPECT_FALSE(fresh);
    testing::make_dirs(dir.join("fresh"));
    ASSERT_TRUE(target_backups_path(dir.join("fresh")));
    EXPECT_FALSE(exists(dir.join("fresh/.vesk-setup-system")));
}

TEST_F(BackupCapture, StructuredContributionsNeedForwardRecoveryUnlessAllAreJson) {
    // An empty ledger means no ledger file is written, and an empty code means the check must
    // pass.
    struct Case {
        std::optional<std::string> ledger;
        std::optional<core::ProviderErrorCode> code;
    };
    // The extension is compared without regard to case, so settings.JSON passes. A file named just
    // ".json" counts as having no extension and is refused, and Makefile is refused even though
    // its field list is empty. A ledger that does not parse, or whose value is a string instead of
    // a list, is reported as stale.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {R"({"a/settings.JSON":["x"],"b.json":[]})", std::nullopt},
        {R"({"config.toml":["x"]})", core::ProviderErrorCode::unsupported_operation},
        {R"({".json":["x"]})", core::ProviderErrorCode::unsupported_operation},
        {R"({"Makefile":[]})", core::ProviderErrorCode::unsupported_operation},
        {R"({"a.json":"x"})", core::ProviderErrorCode::stale},
        {"not json", core::ProviderErrorCode::stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ledger.value_or("<none>"));
        // Clears the ledger left by the previous case; without this the case order would matter,
        // and a case with no ledger would read an old one.
        testing::remove_tree(written_fields_path(target()));
        if (c.ledger) write_file(written_fields_path(target()), *c.ledger);
        auto r = check_structured_contributions(state.target);
        if (!c.code) {
            EXPECT_TRUE(r) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), *c.code);
        EXPECT_EQ(r.error().detail(), *c.code == core::ProviderErrorCode::stale
                                          ? "forward configuration requires the original bound plan and unchanged owned state"
                                          : "this target has structured contributions that require forward recovery");
    }
}

// A plain slot laid back gives the target exactly as it was, modes included, and puts the
// ledger back as the capture found it.
TEST_F(BackupCapture, PlainCaptureThenRestoreRoundTrip) {
    fill();
    // Merges a managed field into the user's file, which creates the ledger. The file already held
    // "user", so just "setup" is recorded as written, as the slot's record shows below.
    ASSERT_TRUE(write_managed_file(target(), "settings.json", R"({"setup":2})", true));
    const Tree before = target_tree();
    const std::string ledger_before = read_file(written_fields_path(target()));
    const std::string name = capture_for(ApplyAction::reset, {});
    EXPECT_FALSE(exists(payload(name) + "/plugins/known_marketplaces.json"));
    EXPECT_FALSE(exists(payload(name) + "/auth.json"));
    EXPECT_EQ(record_of(name).written_fields, (WrittenFields{{"settings.json", {"setup"}}}));

    // The payload lacks auth.json and plugins/known_marketplaces.json, so the tree can match its
    // earlier state only if the reset leaves those two files in place.
    ASSERT_TRUE(reset_managed_surfaces(target()));
    // Created after the capture and so unknown to the slot. A plain restore lays files over the
    // target without pruning, so this file and its directory are expected to survive.
    write_file(at("skills/new/SKILL.md"), "added later");
    const core::SlotRecord record = record_of(name);
    auto laid = lay_backup_slot_onto_target(target(), std::nullopt, record, payload(name));
    ASSERT_TRUE(laid) << laid.error().display();
    EXPECT_EQ(*laid, (Strings{"AGENTS.md", "plugins/p/plugin.json", "skills/a/SKILL.md", "skills/a/run.sh"}));
    Tree expected = before;
    expected["skills/new"] = "dir 0755";
    expected["skills/new/SKILL.md"] = "file 0644 added later";
    EXPECT_EQ(target_tree(), expected);
    EXPECT_EQ(read_file(written_fields_path(target())), ledger_before);

    auto digest = digest_restore_target(payload(name), record, target());
    ASSERT_TRUE(digest) << digest.error().display();
    // The digest predicted from the payload and record must equal one measured on the restored
    // target over the paths the restore reported.
    auto measured = core::digest_target_identity(state.target, *laid, {"QUARN-VESK-PROVIDER.json"});
    ASSERT_TRUE(measured);
    EXPECT_EQ(*digest, *measured);
}

// A slot whose capture found no ledger deletes the one a later write made.
TEST_F(BackupCapture, RestoreRemovesALedgerTheSlotDidNotHave) {
    write_file(at("settings.json"), R"({"user":1})");
    // The first list in the action data names files the action will write, which brings
    // settings.json into the slot although no owned path is given. The capture has to come before
    // the managed write, or it would find a ledger.
    const std::string name = capture_for(ApplyAction::install_or_replace, {}, {{"settings.json"}, {}});
    EXPECT_EQ(record_of(name).written_fields, WrittenFields{});
    ASSERT_TRUE(write_managed_file(target(), "settings.json", R"({"setup":2})", true));
    ASSERT_TRUE(exists(written_fields_path(target())));
    ASSERT_TRUE(lay_backup_slot_onto_target(target(), std::nullopt, record_of(name), payload(name)));
    EXPECT_FALSE(exists(written_fields_path(target())));
    EXPECT_EQ(read_file(at("settings.json")), R"({"user":1})");
}

// Unlike a plain restore, a native one makes the covered directories match the snapshot, so files
// added there since the capture disappear.
TEST_F(BackupCapture, NativeCaptureThenRestoreRoundTrip) {
    fill();
    write_file(at("installed-plugins/p/state.json"), "installed", 0600);
    ::chmod(at("skills").c_str(), 0750);
    auto coverage = capture_native_coverage(target(), std::nullopt);
    ASSERT_TRUE(coverage) << coverage.error().display();
    const Tree before = target_tree();
    SlotOrigin o = origin();
    // The restore below returns this recorded list, not the full set of files it lays down, and
    // the final digest is taken over the same single path.
    o.prior.written_paths = {"AGENTS.md"};
    auto name = create_native_backup_payload(state.pool, target(), coverage->snapshot, o);
    ASSERT_TRUE(name) << name.error().display();
    EXPECT_EQ(read_file(slot_dir(*name) + "/HELD"), "preserved native setup");
    const core::SlotRecord record = record_of(*name);
    EXPECT_EQ(record.schema_version, 2u);
    EXPECT_EQ(record.native_snapshot, coverage->snapshot);
    // The harness home's plugin registry travels with its plugins; credentials do not.
    EXPECT_EQ(read_file(payload(*name) + "/plugins/known_marketplaces.json"), "runtime");
    EXPECT_EQ(read_file(payload(*name) + "/installed-plugins/p/state.json"), "installed");
    EXPECT_FALSE(exists(payload(*name) + "/auth.json"));
    ASSERT_TRUE(core::open_backup_slot(state.pool.path, *name));

    ASSERT_TRUE(reset_managed_surfaces(target()));
    // Each change tests a different outcome: the added hook and the installed plugin "q" must
    // vanish, the edited registry and the deleted plugin "p" must come back, and the edited
    // auth.json must stay as edited because the slot never held it.
    write_file(at("hooks/h.sh"), "added");
    write_file(at("plugins/known_marketplaces.json"), "runtime changed", 0600);
    testing::remove_tree(at("installed-plugins"));
    write_file(at("installed-plugins/q/state.json"), "installed later");
    write_file(at("auth.json"), "secret changed", 0600);
    auto laid = lay_backup_slot_onto_target(target(), std::nullopt, record, payload(*name));
    ASSERT_TRUE(laid) << laid.error().display();
    EXPECT_EQ(*laid, Strings{"AGENTS.md"});
    Tree expected = before;
    expected["auth.json"] = "file 0600 secret changed";
    EXPECT_EQ(target_tree(), expected);

    auto digest = digest_restore_target(payload(*name), record, target());
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, *core::digest_target_identity(state.target, {"AGENTS.md"}, {}));
}

// The flush of the native payload's directories walks what it made; a directory there whose
// status cannot be read fails the capture rather than go unflushed beneath a record.
TEST_F(BackupCapture, ANativePayloadDirectoryWhoseStatusCannotBeReadFailsTheCapture) {
    fill();
    auto coverage = capture_native_coverage(target(), std::nullopt);
    ASSERT_TRUE(coverage);
    const Tree before = target_tree();
    // The pool is still empty, so the name of the first slot is known before the capture runs and
    // the hook can match on its path.
    const std::string slot = slot_dir("slot-000000000001");
    bool listed = false;
    bool struck = false;
    // Returning 0 lets the operation proceed, and an errno value makes it fail. The fault waits
    // until the slot directory has been listed, so earlier stat calls on the same path while the
    // payload is being built pass untouched. It strikes once, which leaves the later removal of
    // the slot free to stat that directory normally.
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        if (op == "readdir" && path == slot) listed = true;
        if (struck || !listed || op != "stat" || path != slot + "/payload/plugins/p") return 0;
        struck = true;
        return EIO;
    });
    auto name = create_native_backup_payload(state.pool, target(), coverage->snapshot, origin());
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().detail(),
              "cannot create native backup payload " + slot + "/payload/plugins/p: Input/output error (os error 5)");
    // Never completed, the slot is taken away again: nothing is left to hold later changes up.
    EXPECT_FALSE(exists(slot));
    EXPECT_TRUE(core::list_incomplete_slots(state.pool.path).value().empty());
    EXPECT_EQ(target_tree(), before);
}

// One case for each kind of change the capture must save beyond the recorded paths: what
// was there before is in the slot.
TEST_F(BackupCapture, WhatAnActionOverwritesOrDeletesIsInTheSlot) {
    fill();
    const std::string region = std::string(REGION_BEGIN_MARKER) + "\nold\n" + std::string(REGION_END_MARKER) + "\n";
    write_file(at("AGENTS.md"), "# mine\n" + region, 0600);
    write_file(at("commands/c.md"), "command", 0644);

    // No owned paths are given, yet AGENTS.md must be saved because the action itself edits it.
    // The detach case below owns an unrelated skill file and must add AGENTS.md in the same way.
    std::string name = capture_for(ApplyAction::patch_instruction_region, {});
    EXPECT_EQ(read_file(payload(name) + "/AGENTS.md"), "# mine\n" + region);
    name = capture_for(ApplyAction::detach_instruction_region, {"skills/a/SKILL.md"});
    EXPECT_EQ(read_file(payload(name) + "/AGENTS.md"), "# mine\n" + region);

    // A reset under user_root deletes every managed entry, and saves every one.
    name = capture_for(ApplyAction::reset, {"skills/a/SKILL.md"}, {}, TargetScope::user_root);
    for (std::string path : {"AGENTS.md", "skills/a/run.sh", "plugins/p/plugin.json", "commands/c.md"}) {
        EXPECT_TRUE(exists(payload(name) + "/" + path)) << path;
    }

    // Removing while keeping the bundle's final bytes overwrites the user's settings.json.
    name = capture_for(ApplyAction::remove_keeping_final_bytes, {"AGENTS.md"}, {{"settings.json", "absent.json"}, {}});
    // Comparing the whole payload also proves what is left out: absent.json has no file in the
    // target, so it is skipped without an error, and nothing unrelated is saved.
    EXPECT_EQ(snapshot_tree(payload(name)),
              (Tree{{"AGENTS.md", "file 0600 # mine\n" + region}, {"settings.json", "file 0640 {\"user\":1}"}}));

    // A restore lays the slot's top-level entries over what is there now.
    const std::string older = capture_for(ApplyAction::backup, {"commands/c.md"});
    // Makes the target differ from the older slot, so the check below can tell which version was
    // saved. The older payload's top-level entry is "commands", so the new capture saves the
    // current commands directory, "changed since" included.
    write_file(at("commands/c.md"), "changed since", 0644);
    name = capture_for(ApplyAction::restore, {}, {{}, payload(older)});
    EXPECT_EQ(read_file(payload(name) + "/commands/c.md"), "changed since");
}

TEST_F(BackupCapture, ALinkedCapturePathLeavesNoSlot) {
    write_file(dir.join("outside/x"), "x");
    // The link sits inside a requested directory and is not itself a requested path. Meeting it
    // fails the whole capture, leaves no partial slot in the pool, and neither follows nor alters
    // the outside file.
    testing::make_symlink(dir.join("outside"), at("skills/linked"));
    auto name = capture_backup_slot(state.pool, target(), {"skills"}, origin());
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().code(), core::ProviderErrorCode::digest_mismatch);
    auto slots = core::list_pool_directories(state.pool.path);
    ASSERT_TRUE(slots);
    EXPECT_TRUE(slots->empty());
    EXPECT_EQ(read_file(dir.join("outside/x")), "x");
}

TEST_F(BackupCapture, CaptureModeAndTheNativeBinding) {
    fill();
    // Success with an empty value means the operation is allowed and has no native binding; errors
    // are kept for refused combinations.
    auto none = check_capture_mode(target(), std::nullopt, OperationKind::install, std::nullopt, std::nullopt, state.pool);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const std::string refused = "capture-mode complete_native is supported only for native configuration mutations";
    // The first two pair the native mode with operations that do not accept it, and the last pairs
    // backup with an unknown mode. Restore is refused even though it can bind natively, because it
    // takes its mode from the slot and not from the argument.
    for (auto [op, mode] : {std::pair{OperationKind::restore, "complete_native"},
                            std::pair{OperationKind::patch_instruction_region, "complete_native"},
                            std::pair{OperationKind::backup, "complete"}}) {
        auto r = check_capture_mode(target(), std::nullopt, op, std::string(mode), std::nullopt, state.pool);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), core::ProviderErrorCode::unsupported_operation);
        EXPECT_EQ(r.error().detail(), refused);
    }
    auto backup = check_capture_mode(target(), std::nullopt, OperationKind::backup, std::string("complete_native"),
                                     std::nullopt, state.pool);
    ASSERT_TRUE(backup && *backup) << (backup ? "" : backup.error().display());
    auto coverage = capture_native_coverage(target(), std::nullopt);
    EXPECT_EQ((*backup)->roots, coverage->snapshot.roots);
    EXPECT_EQ((*backup)->current_digest, *core::native_snapshot_digest(coverage->snapshot));
    EXPECT_FALSE((*backup)->restore_digest);

    // A restore from a plain slot binds nothing; from a native slot both digests.
    const std::string plain = capture_for(ApplyAction::backup, {"AGENTS.md"});
    auto from_plain = check_capture_mode(target(), std::nullopt, OperationKind::restore, std::nullopt, plain, state.pool);
    ASSERT_TRUE(from_plain);
    EXPECT_FALSE(*from_plain);
    auto native = create_native_backup_payload(state.pool, target(), coverage->snapshot, origin());
    ASSERT_TRUE(native);
    write_file(at("AGENTS.md"), "changed");
    // No slot is named, so one is chosen from the pool; the expected digest is that of the native
    // slot, made after the plain one. Editing AGENTS.md beforehand separates the current digest
    // from the restore digest.
    auto from_native = check_capture_mode(target(), std::nullopt, OperationKind::restore, std::nullopt, std::nullopt,
                                          state.pool);
    ASSERT_TRUE(from_native && *from_native);
    EXPECT_EQ((*from_native)->restore_digest, *core::native_snapshot_digest(coverage->snapshot));
    EXPECT_NE((*from_native)->current_digest, (*from_native)->restore_digest);

    // Under another scope the saved coverage is not this provider's.
    auto other = check_capture_mode(target(), TargetScope::user_root, OperationKind::restore, std::nullopt, *native,
                                    state.pool);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), core::ProviderErrorCode::unsupported_native_surface);
    EXPECT_EQ(other.error().detail(), "the saved native surface differs from this provider's declared coverage");
    // The parse detail passed in does not appear in the displayed error, which keeps a fixed text.
    EXPECT_EQ(invalid_native_capture_error("missing field `roots`").display(), "stale: invalid native capture binding");
}

TEST_F(BackupCapture, HoldingTheSlotARestoreReads) {
    const std::string name = capture_for(ApplyAction::backup, {"AGENTS.md"});
    auto held = hold_restore_slot(state.pool, "op-9", name);
    ASSERT_TRUE(held);
    // The flag tells whether this call placed the hold. A second operation on the same slot still
    // succeeds but gets false, so it can tell that the hold was there before it.
    EXPECT_EQ(*held, std::pair(name, true));
    EXPECT_EQ(read_file(slot_dir(name) + "/HELD"), "restore operation op-9");
    EXPECT_EQ(*hold_restore_slot(state.pool, "op-10", name), std::pair(name, false));
    // This name matches no slot in the pool, and the call must report an error instead of creating
    // a hold for it.
    auto bad = hold_restore_slot(state.pool, "op", "slot-1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), core::ProviderErrorCode::digest_mismatch);
}

}  // namespace
}  // namespace vss::engine::backup_capture_test
