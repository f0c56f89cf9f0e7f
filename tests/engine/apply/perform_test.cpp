/*
 * Runs whole applies (install, replace, restore, remove and backup) against a target directory on
 * disk and checks what each leaves: the answer, the target's files, the provider state, the lock
 * text, the journal and the numbered backup slots. Where the ordinary route will do, a test calls
 * run_maintenance_operation or the fixture's install; where the operation must be altered between
 * planning and applying, it calls planned, edits the result and hands it to perform. Steps inside
 * a test depend on their order, because each completed apply captures the next slot number and
 * later assertions name slots by that number.
 */
#include "engine/apply/perform.hpp"

#include <functional>

#include "apply_fixture.hpp"
#include "core/fs/target_lock.hpp"
#include "engine/capture/backup_capture.hpp"
#include "engine/capture/capture_mode.hpp"
#include "engine/state/target_state_dir.hpp"
#include "support/fault.hpp"

namespace vss::engine::perform_test {
namespace {

using core::ProviderErrorCode;
using core::json::Value;
using protocol::OperationKind;
using testing::exists;
using testing::read_file;
using testing::write_file;

class Perform : public ApplyFixture {
protected:
    // These three files are what the tests expect back in written_paths, in this sorted order, and
    // the "x" in skills/x/SKILL.md is the text later compared after edits and restores. A change
    // here has to be carried into those expectations.
    void base_setup() {
        setup_file("AGENTS.md", "# base\n");
        setup_file("config.toml", "model = \"m\"\n");
        setup_file("skills/x/SKILL.md", "x");
    }
    // An empty slot captured directly into the pool, as any earlier apply leaves one.
    void add_slot() {
        auto dir_state = open_target_state_dir(resolved());
        ASSERT_TRUE(dir_state);
        SlotOrigin origin{"install", "op-x", "sha256:" + std::string(64, '0'), {}, std::nullopt, std::nullopt, std::nullopt};
        // A failed ASSERT in a helper returns from the helper only, so the test is marked failed
        // but the caller's loop goes on to its next slot.
        ASSERT_TRUE(capture_backup_slot(dir_state->pool, target(), {}, origin));
    }
    // Builds the native_capture value of a plan from what check_capture_mode finds in the target
    // now, so it has to be called after the test has written its files. An empty argument keeps
    // the digest just found, which gives a binding that still matches; any other text takes its
    // place, which gives one that decodes but no longer agrees with the target.
    Value native_binding(const std::string& current_digest) {
        auto dir_state = open_target_state_dir(resolved());
        EXPECT_TRUE(dir_state);
        auto binding = check_capture_mode(target(), std::nullopt, OperationKind::install,
                                          std::string(COMPLETE_NATIVE_CAPTURE_MODE), std::nullopt, dir_state->pool);
        // The result has two layers, the outcome of the check and the binding it may carry; the
        // double dereferences below need both.
        EXPECT_TRUE(binding && *binding);
        Value object = Value::object();
        object.insert("base_root", "target");
        object.insert("roots", core::json::string_array((*binding)->roots));
        object.insert("excluded", core::json::string_array((*binding)->excluded));
        object.insert("current_digest", current_digest.empty() ? (*binding)->current_digest : current_digest);
        object.insert("restore_digest", nullptr);
        return object;
    }
};

// Refused while nothing is captured or journalled, so nothing is owed to recovery.
TEST_F(Perform, ADesiredJsonFileTheReaderRefusesIsRefusedBeforeTheCapture) {
    write_file(at("plugins/p/plugin.json"), "{\"mine\": 1}\n");
    // 1E400 fits the JSON grammar but exceeds the largest finite double, about 1.8E308, so the
    // text looks well formed and the reader still refuses it.
    auto bytes = std::make_shared<const std::string>(R"({"a":1E400})");
    protocol::BundleFileSet files;
    // The entry refers to the text that bytes owns, which is why the action below is given the
    // shared pointer together with the file set.
    files.emplace("plugins/p/plugin.json", protocol::BundleFileEntry{*bytes, 0644});
    auto result = run_maintenance_operation(resolved(), OperationKind::install,
                                            install_or_replace_action(BundleFiles{bytes, files}), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core::WireRefusal::refusal(ProviderErrorCode::provider_unavailable,
                                                         "the setup's plugins/p/plugin.json does not parse as JSON "
                                                         "here; refused rather than writing it over the file whole"));
    EXPECT_EQ(read_file(at("plugins/p/plugin.json")), "{\"mine\": 1}\n");
    EXPECT_FALSE(exists(slot(slot_name(1))));
    EXPECT_FALSE(exists(state_dir() + "/journal.json"));
}

TEST_F(Perform, InstallLaysTheSetupRecordsItAndAnswers) {
    base_setup();
    write_file(at("skills/mine/SKILL.md"), "the user's");
    const Value result = applied_ok(install());

    const core::json::Object* members = result.as_object();
    ASSERT_NE(members, nullptr);
    std::vector<std::string> keys;
    // The keys are collected into a list in their order of appearance, so the comparison fixes the
    // order of the answer's members as well as their names.
    for (const auto& member : *members) keys.push_back(member.key);
    EXPECT_EQ(keys, (Strings{"state", "operation", "plan_digest", "expected_target_digest", "target_identity_digest",
                             "backup_ref", "setup_id"}));
    EXPECT_EQ(*result.find("state"), Value("verified"));
    EXPECT_EQ(*result.find("operation"), Value("install"));
    EXPECT_EQ(*result.find("backup_ref"), Value(slot_name(1)));
    EXPECT_EQ(*result.find("setup_id"), Value("base"));

    EXPECT_EQ(read_file(at("skills/x/SKILL.md")), "x");
    EXPECT_EQ(read_file(at("skills/mine/SKILL.md")), "the user's");
    const core::ProviderState first = state();
    EXPECT_EQ(first.written_paths, (Strings{"AGENTS.md", "config.toml", "skills/x/SKILL.md"}));
    EXPECT_EQ(first.setup_stable_id, "base");
    EXPECT_EQ(first.native_ownership.size(), 12u);
    EXPECT_EQ(first.backup_ref, slot_name(1));
    EXPECT_EQ(first.provider_release_digest, "");
    EXPECT_EQ(first.previous_verified_identity, std::nullopt);
    // The caller's answer and the recorded state must name the same digests, so that a later plan
    // can be matched to what this install recorded.
    EXPECT_EQ(Value(first.target_identity_digest), *result.find("target_identity_digest"));
    EXPECT_EQ(Value(*first.provider_plan_digest), *result.find("plan_digest"));
    // The lock file keeps its text after the apply has ended: the provider's name and the id of
    // the last operation that took the lock.
    EXPECT_EQ(lock_text(), "vesk-setup-system " + first.operation_id);
    EXPECT_FALSE(exists(state_dir() + "/journal.json"));

    // The slot says what the install was going to create: all but what stood there, the
    // directories on the way included.
    const core::SlotRecord slot1 = record_of(slot_name(1));
    // The directory skills is not listed because the user's skills/mine already stood in it, while
    // skills/x and the file inside it are both new.
    EXPECT_EQ(slot1.created_paths, (Strings{"AGENTS.md", "config.toml", "skills/x", "skills/x/SKILL.md"}));
    EXPECT_EQ(slot1.previous_written_paths, Strings{});
    EXPECT_TRUE(exists(slot(slot_name(1)) + "/payload/skills/mine/SKILL.md"));

    const Value again = applied_ok(install(OperationKind::replace));
    EXPECT_EQ(*again.find("backup_ref"), Value(slot_name(2)));
    // The replace lays the same setup again, so the identity the first install verified becomes
    // the previous one, and the slot below has no created paths since every file already stood
    // there.
    EXPECT_EQ(state().previous_verified_identity, first.target_identity_digest);
    EXPECT_EQ(record_of(slot_name(2)).created_paths, Strings{});
}

// Each case starts from a valid replace and spoils one thing between planning and perform, either
// in the operation or on disk. The refusal must then leave the target, the recorded state and the
// slots alone, with only the lock text changed.
TEST_F(Perform, RefusalsAfterTheLockChangeNothingButTheAnnotation) {
    base_setup();
    applied_ok(install());
    struct Case {
        std::string name;
        std::function<void(ApplyOperation&)> prepare;
        ProviderErrorCode code;
        std::string detail;
    };
    // A complete journal in the phase "prepared"; its operation id and phase come back in the
    // expected refusal, so the two texts have to be changed together.
    const std::string journal_text =
        R"({"backup_ref":"slot-000000000004","operation":"install","operation_id":"op-j","phase":"prepared","plan_digest":"p",)"
        R"("schema_version":1,"target_precondition_digest":"d"})";
    const std::vector<Case> cases = {
        {"a change below an owned path",
         [&](ApplyOperation&) { write_file(at("skills/x/SKILL.md"), "edited"); },
         ProviderErrorCode::stale, "the target changed after the lock was taken; no effect was made"},
        {"a plan bound to another digest",
         [](ApplyOperation& op) { op.expected_target_digest = "sha256:" + std::string(64, 'f'); },
         ProviderErrorCode::stale, "the target changed after the lock was taken; no effect was made"},
        {"a native binding that does not decode",
         [](ApplyOperation& op) { op.plan.set("native_capture", Value(5)); }, ProviderErrorCode::stale,
         "invalid native capture binding"},
        {"a native binding that moved",
         [&](ApplyOperation& op) {
             // The binding is otherwise the target's real one, so it decodes and only the replaced
             // digest makes it differ from the state found under the lock.
             op.plan.set("native_capture", native_binding("sha256:" + std::string(64, '1')));
         },
         ProviderErrorCode::stale, "complete native state changed after planning; no effect was made"},
        {"a published journal", [&](ApplyOperation&) { write_file(state_dir() + "/journal.json", journal_text); },
         ProviderErrorCode::recovery_required,
         "operation op-j is journaled as prepared; run recovery before planning"},
        {"an incomplete slot", [&](ApplyOperation&) { testing::make_dirs(slot(slot_name(7)) + "/payload"); },
         ProviderErrorCode::recovery_required,
         "backup slot " + slot_name(7) + " is incomplete; run recovery before planning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplyOperation op = planned(OperationKind::replace, tree_copy(), setup_record("base"));
        // An id unlike that of the earlier install lets the lock check below show that this
        // refused operation wrote the annotation, not the one before it.
        op.operation_id = "operation_" + std::string(24, 'a');
        c.prepare(op);
        // Taken after prepare, so that what the case itself wrote to the target counts as the
        // state to be preserved.
        const Tree before = target_tree();
        const core::ProviderState recorded = state();
        auto result = perform(resolved(), op);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().detail(), c.detail);
        EXPECT_EQ(lock_text(), "vesk-setup-system " + op.operation_id);
        EXPECT_EQ(target_tree(), before);
        EXPECT_EQ(state(), recorded);
        // The install took slot 1, so slot 2 is the one this replace would have captured had it
        // gone further.
        EXPECT_FALSE(exists(slot(slot_name(2)) + "/slot.json"));
        // Undoes what any case may have left, whichever one ran, so that the next starts from the
        // installed target with no journal and no incomplete slot.
        testing::remove_tree(state_dir() + "/journal.json");
        testing::remove_tree(slot(slot_name(7)));
        write_file(at("skills/x/SKILL.md"), "x");
    }
}

TEST_F(Perform, ALockHeldElsewhereIsRefusedBeforeTheAnnotation) {
    base_setup();
    ApplyOperation op = planned(OperationKind::install, tree_copy(), setup_record("base"));
    // The guard stays in scope until the test ends, so perform meets a held lock. The lock refuses
    // a second taker within the same process too.
    auto held = core::acquire_target_lock(state_dir());
    ASSERT_TRUE(held);
    auto result = perform(resolved(), op);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ProviderErrorCode::provider_unavailable);
    EXPECT_EQ(result.error().detail(), "this process already holds " + state_dir() + "/target.lock");
    // The annotation is written only once the lock is obtained, so a refused taker leaves the text
    // as it was, here empty.
    EXPECT_EQ(lock_text(), "");
}

TEST_F(Perform, AnActionWithoutItsDataIsRefusedBeforeTheTargetIsOpened) {
    ApplyOperation op;
    op.action.kind = ApplyAction::tree_copy;
    auto result = perform(resolved(), op);
    ASSERT_FALSE(result);
    // The message prints the action's kind as a number, 5 for tree_copy, so reordering the
    // enumeration would change this text.
    EXPECT_EQ(result.error().detail(), "apply action 5 was given without its data");
    EXPECT_FALSE(exists(state_dir()));
}

TEST_F(Perform, ACompleteNativeBindingCapturesAHeldNativeSlot) {
    base_setup();
    write_file(at("Agents.md"), "an alternative spelling, captured natively");
    ApplyOperation op = planned(OperationKind::install, tree_copy(), setup_record("base"));
    // The binding is taken after Agents.md is written, so it describes the target as perform will
    // find it.
    op.plan.set("native_capture", native_binding(""));
    applied_ok(perform(resolved(), op));
    const core::SlotRecord record = record_of(slot_name(1));
    ASSERT_TRUE(record.native_snapshot);
    EXPECT_TRUE(record.native_snapshot->entries.contains("Agents.md"));
    // A native slot describes the target through its snapshot and leaves created_paths unset,
    // which differs from the empty list a plain slot records when nothing is new.
    EXPECT_EQ(record.created_paths, std::nullopt);
    EXPECT_EQ(read_file(slot(slot_name(1)) + "/HELD"), "preserved native setup");
}

// A restore that names no slot reads the newest one as it stood before this apply, not
// the one this apply captures first.
TEST_F(Perform, ARestoreWithoutAReferenceReadsTheNewestSlotBeforeThisApply) {
    base_setup();
    applied_ok(install());
    applied_ok(install(OperationKind::replace));  // slot 2 holds the setup as installed
    // The edit makes the two candidates differ: slot 2 holds "x", while slot 3, captured by this
    // restore, holds "edited". Reading "x" afterwards shows that slot 2 was used.
    write_file(at("skills/x/SKILL.md"), "edited");
    ApplyOperation op = planned(OperationKind::restore, restore_action(std::nullopt));
    op.action.backup_ref.reset();  // as a protocol plan without a backup_ref reads
    const Value result = applied_ok(perform(resolved(), op));
    EXPECT_EQ(*result.find("backup_ref"), Value(slot_name(3)));
    EXPECT_EQ(read_file(at("skills/x/SKILL.md")), "x");
    EXPECT_EQ(state().setup_stable_id, "base");
}

TEST_F(Perform, TheSlotARestoreReadsOutlivesTheCapturesPruning) {
    base_setup();
    applied_ok(install());
    // Nine more slots, 2 to 10, bring the pool to ten with slot 1 still in it, as the assertion
    // below confirms.
    for (int i = 2; i <= 10; ++i) add_slot();
    const std::string first = slot_name(1);
    ASSERT_TRUE(exists(slot(first) + "/slot.json"));

    // Ten newer slots would leave slot 1 to pruning when slot 11 is written; held, it stays.
    const Value result = applied_ok(run_maintenance_operation(resolved(), OperationKind::restore, restore_action(first), {}));
    EXPECT_EQ(*result.find("backup_ref"), Value(slot_name(11)));
    EXPECT_TRUE(exists(slot(first) + "/slot.json"));
    EXPECT_FALSE(exists(slot(first) + "/HELD"));  // the hold this apply placed went with it

    // A hold that was there before stays, with its reason.
    ASSERT_TRUE(core::hold_backup_slot(pool(), first, "mine"));
    applied_ok(run_maintenance_operation(resolved(), OperationKind::restore, restore_action(first), {}));
    EXPECT_EQ(read_file(slot(first) + "/HELD"), "mine");
    // The earlier hold has to go first, so that the next restore places one of its own, whose
    // removal can then be made to fail.
    ASSERT_TRUE(core::release_backup_slot(pool(), first));

    // A release that fails leaves the hold, not a refusal of a completed restore.
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        // Only the unlink of this slot's HELD file gets an error; returning 0 lets every other
        // call through, so the restore itself completes.
        return op == "unlink" && path.ends_with(first + "/HELD") ? EIO : 0;
    });
    applied_ok(run_maintenance_operation(resolved(), OperationKind::restore, restore_action(first), {}));
    EXPECT_TRUE(exists(slot(first) + "/HELD"));
}

TEST_F(Perform, APlainRestoreRecordsOnlyWhatTheSlotRecordedAsWritten) {
    base_setup();
    write_file(at("skills/mine/SKILL.md"), "the user's");
    applied_ok(install());  // slot 1 holds the user's skills directory, nothing written
    ASSERT_TRUE(exists(slot(slot_name(1)) + "/payload/skills/mine/SKILL.md"));
    applied_ok(run_maintenance_operation(resolved(), OperationKind::restore, restore_action(slot_name(1)), {}));
    // Slot 1 was captured before anything had been written by the provider, so the restored
    // skills/mine is not recorded as written. Were it listed here, the remove below would take the
    // user's file with it.
    EXPECT_EQ(state().written_paths, Strings{});
    EXPECT_EQ(state().setup_stable_id, std::nullopt);
    EXPECT_FALSE(exists(at("skills/x/SKILL.md")));

    applied_ok(run_maintenance_operation(resolved(), OperationKind::remove, remove_leaving_no_bytes_action(), {}));
    EXPECT_EQ(read_file(at("skills/mine/SKILL.md")), "the user's");
}

// A tree whose names the provider state cannot hold, or that holds a link, is refused
// before the capture, even when the action was built from an earlier listing.
TEST_F(Perform, ASetupTreeThatCannotBeLaidIsRefusedBeforeTheCapture) {
    // On POSIX a backslash is an ordinary character in a name, so this is one file inside skills
    // and not a further directory level.
    setup_file("skills/a\\b.md", "a name no durable record takes");
    auto result = run_maintenance_operation(resolved(), OperationKind::install,
                                            tree_copy_action(SetupTree{"base", home(), {"skills/a\\b.md"}}),
                                            setup_record("base"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core::WireRefusal::refusal(ProviderErrorCode::provider_unavailable,
                                                         "setup base writes skills/a\\b.md, a name the provider "
                                                         "state cannot record"));
    EXPECT_TRUE(state_load().is_absent());
    EXPECT_FALSE(exists(state_dir() + "/journal.json"));
    EXPECT_FALSE(exists(slot(slot_name(1))));
    EXPECT_EQ(target_tree(), Tree{});
}

TEST_F(Perform, BackupRecordsNothingNewAndKeepsTheSetup) {
    base_setup();
    applied_ok(install());
    const Tree before = target_tree();
    // A backup captures a slot and lays nothing, so the setup it reports and the paths it keeps
    // are those of the install before it.
    const Value result = applied_ok(run_maintenance_operation(resolved(), OperationKind::backup, backup_action(), {}));
    EXPECT_EQ(*result.find("setup_id"), Value("base"));
    EXPECT_EQ(target_tree(), before);
    EXPECT_EQ(state().written_paths, (Strings{"AGENTS.md", "config.toml", "skills/x/SKILL.md"}));
}

}  // namespace
}  // namespace vss::engine::perform_test
