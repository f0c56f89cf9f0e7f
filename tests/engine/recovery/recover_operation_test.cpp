/*
 * Runs recover_operation on a temporary target arranged by hand to look as an interrupted change
 * would leave it: with no journal, with a forward transaction left over, or with a prepared or a
 * committed journal. The usual path is to write files, derive a provider state from them, capture
 * a slot, publish a journal that refers to both, damage the target, and then recover. That order
 * matters, because states and slots are taken from the files as they stand at the moment of the
 * call. The tests then compare the full answer and check which files were kept, restored or
 * removed.
 */
#include "engine/recovery/recover_operation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/backup/backup_pool.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/forward/operation_steps.hpp"
#include "core/json/writer.hpp"
#include "core/state/journal.hpp"
#include "core/state/provider_state.hpp"
#include "engine/capture/backup_capture.hpp"
#include "engine/state/target_measurement.hpp"
#include "engine/state/target_state_dir.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::recover_operation_test {
namespace {

using testing::exists;
using testing::read_file;
using testing::snapshot_tree;
using testing::write_file;

// The write_provider_state calls below pass no file name, so this has to be the name they write
// under; otherwise capture would find no state to save and the checks on the state file would look
// at the wrong path.
const std::string STATE_FILE = "QUARN-VESK-PROVIDER.json";

class Recovery : public ::testing::Test {
protected:
    // The mask belongs to the process, so it is fixed for each test and put back afterwards. With
    // 022 a file created with mode 0666 comes out as 0644, whatever mask the test runner was
    // started with.
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override { ::umask(old_mask_); }

    std::string state_dir() const { return dir.join(".vesk-setup-system"); }

    // The fatal ASSERT macros can be used only in functions that return void, so the helpers that
    // return a value report failures with EXPECT.
    core::CanonicalTarget canonical() const {
        auto target = core::canonicalize_target(dir.path(), ".vesk-setup-system");
        EXPECT_TRUE(target);
        return *target;
    }

    // The provider state an apply of `operation_id` would have written over `written`.
    core::ProviderState applied_state(const std::string& operation_id, std::vector<std::string> written) const {
        core::ProviderState state;
        state.provider_id = "vesk-setup-system";
        state.provider_version = "0.0.94";
        state.provider_build_digest = "sha256:build";
        state.harness_id = "vesk-build";
        state.canonical_target = dir.path();
        state.operation_id = operation_id;
        // The plan and precondition digests are readable labels, not hashes. They differ by
        // operation id, so the states of two operations can be told apart; target_identity_digest
        // is the one digest here measured from the files.
        state.provider_plan_digest = "sha256:plan-" + operation_id;
        state.target_precondition_digest = "sha256:pre-" + operation_id;
        const auto& managed = core::harness_descriptor().managed_names;
        state.native_ownership.assign(managed.begin(), managed.end());
        state.written_paths = std::move(written);
        // Measures the files as they are now, so a test must write its files before it calls this.
        // The list is read from the state because `written` has already been moved from.
        auto digest = measure_target_digest(canonical(), state.written_paths);
        EXPECT_TRUE(digest);
        state.target_identity_digest = *digest;
        return state;
    }

    // Copies the identifying fields from the state, so that journal and state agree unless a test
    // changes one of them. The plan digest must be set, as it is by applied_state. That helper
    // leaves backup_ref unset, so a test that needs a slot sets it on the state before this call
    // or on the journal after it.
    core::Journal journal_of(const core::ProviderState& state, core::JournalPhase phase) const {
        core::Journal journal;
        journal.phase = phase;
        journal.operation_id = state.operation_id;
        journal.operation = "remove";
        journal.plan_digest = *state.provider_plan_digest;
        journal.target_precondition_digest = state.target_precondition_digest;
        journal.backup_ref = state.backup_ref;
        return journal;
    }

    void publish(const core::Journal& journal) const {
        // A failed ASSERT leaves this helper and not the calling test, which goes on after the
        // failure is recorded.
        ASSERT_TRUE(core::write_journal(journal, state_dir()));
    }

    // Captures `paths` of the target as it stands into a new slot, as an apply does before
    // its first write, saving the provider state in place (when there is one).
    std::string capture(const std::vector<std::string>& paths) const {
        auto opened = open_target_state_dir(canonical());
        EXPECT_TRUE(opened);
        auto load = core::read_provider_state(dir.path(), STATE_FILE);
        EXPECT_TRUE(load);
        SlotOrigin origin{"remove", "operation_next", "sha256:pre-next", {}, std::nullopt, std::nullopt, std::nullopt};
        // When the target has no provider state, origin.prior stays at its default, and the slot
        // records a target this provider had not written.
        // ThePreviousProviderStateDecidesTheStateFile depends on that.
        if (load->is_present()) {
            origin.provider_state = load->state();
            origin.prior.written_paths = load->state().written_paths;
        }
        auto slot = capture_backup_slot(opened->pool, dir.path(), paths, origin);
        EXPECT_TRUE(slot) << (slot ? "" : slot.error().display());
        return slot ? *slot : std::string();
    }

    // Puts both outcomes into one string, so a test can compare either with a literal: an answer
    // is a JSON object, a refusal is its code and message. Each call really runs recovery, so a
    // second call sees what the first one left behind.
    std::string recover_text() const {
        auto answer = recover_operation(dir.path());
        if (!answer) return answer.error().display();
        return core::json::to_compact(*answer);
    }

    // A new fixture object is built for each test, so every test starts with its own directory.
    testing::TempDir dir;
    mode_t old_mask_ = 0;
};

TEST_F(Recovery, WithoutAJournalIncompleteCapturesAreRemoved) {
    EXPECT_EQ(recover_text(), R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})");
    EXPECT_TRUE(exists(dir.join(".vesk-setup-system/backups")));

    // These slots have a payload but no slot.json, which is what makes them incomplete captures.
    // The last call in this test answers that nothing is left to resolve, which also covers slot
    // 5, not checked by path.
    write_file(dir.join(".vesk-setup-system/backups/slot-000000000002/payload/AGENTS.md"), "half");
    write_file(dir.join(".vesk-setup-system/backups/slot-000000000005/payload/x"), "half");
    EXPECT_EQ(recover_text(), R"({"state":"verified","recovered":true,"detail":"incomplete captures of a change that never began were removed, as they held nothing the target lacks; the target was not changed"})");
    EXPECT_FALSE(exists(dir.join(".vesk-setup-system/backups/slot-000000000002")));
    EXPECT_FALSE(exists(dir.join(".vesk-setup-system/backups/incomplete")));
    EXPECT_EQ(recover_text(), R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})");
}

// Answering "nothing to resolve" here would leave the gate refusing every plan unexplained:
// an open forward operation's transaction stays for its own requests; one that no open
// operation owns is removed when it holds only what the program makes there.
TEST_F(Recovery, AForwardTransactionLeftBehindIsNotReportedAsResolved) {
    const std::string transaction = dir.join(".vesk-setup-system/transaction");
    {
        // The inner block ends the session before recovery runs on the same state directory. The
        // recorded operation stays open on disk.
        auto session = core::forward::open_forward_store(canonical(), ".vesk-setup-system");
        ASSERT_TRUE(session) << session.error().display();
        const core::forward::Admission open{"op-open", "sha256:" + std::string(64, 'a'), "install",
                                            "sha256:" + std::string(64, 'b'), std::nullopt};
        ASSERT_TRUE(core::forward::record_forward_operation(*session, open, core::json::Value::object(), {}, true));
    }
    // The directory is empty, so it is the open operation recorded above, and not anything inside,
    // that keeps it from being removed.
    testing::make_dirs(transaction);
    const std::string remains = "recovery_required: a forward configuration transaction remains at " + transaction +
                                "; recovery does not resolve it: apply the same forward configuration plan again to "
                                "finish it, or cancel it if it was only prepared";
    EXPECT_EQ(recover_text(), remains);
    // The two clean-ups are independent: the incomplete capture goes and is mentioned after the
    // refusal text, while the transaction stays in place.
    write_file(dir.join(".vesk-setup-system/backups/slot-000000000001/payload/x"), "half");
    EXPECT_EQ(recover_text(), remains + "; incomplete captures of a change that never began were removed, as they "
                                        "held nothing the target lacks");
    EXPECT_FALSE(exists(dir.join(".vesk-setup-system/backups/slot-000000000001")));
    EXPECT_TRUE(exists(transaction));
}

TEST_F(Recovery, AForwardTransactionNoOpenOperationOwnsIsRemoved) {
    const std::string transaction = dir.join(".vesk-setup-system/transaction");
    // Stops before the closing quote and brace, so that a check can add either the sentence about
    // captures or just the end of the JSON.
    const std::string removed = R"({"state":"verified","recovered":true,"detail":"no forward configuration operation )"
                                R"(is open, so what one left in the state directory was removed; the target was not )"
                                R"(changed)";
    testing::make_dirs(transaction);
    write_file(dir.join(".vesk-setup-system/backups/slot-000000000001/payload/x"), "half");
    EXPECT_EQ(recover_text(), removed + R"(; incomplete captures of a change that never began were removed, as )"
                                        R"(they held nothing the target lacks"})");
    EXPECT_FALSE(exists(transaction));

    // The journal's staging file is the program's; anything else is named, and stays.
    write_file(transaction + "/guard", "{\"phase\":");
    write_file(transaction + "/notes.txt", "the user's\n");
    const std::string named = "recovery_required: " + transaction +
                              "/notes.txt was not staged by any open forward configuration operation; remove it, "
                              "then run the same request again";
    EXPECT_EQ(recover_text(), named);
    EXPECT_EQ(read_file(transaction + "/notes.txt"), "the user's\n");
    // With the stray file gone, the same request succeeds and takes the remaining staging file and
    // the directory with it.
    ASSERT_EQ(::unlink((transaction + "/notes.txt").c_str()), 0);
    EXPECT_EQ(recover_text(), removed + R"("})");
    EXPECT_FALSE(exists(transaction));

    // A forward journal no open operation owns goes with it.
    testing::make_dirs(transaction);
    // This journal names no backup slot and none was captured, so the answer cannot come from
    // laying a slot back; the transaction directory beside it is simply cleared together with the
    // journal.
    core::Journal journal;
    journal.operation_id = "op-gone";
    journal.operation = "install";
    journal.plan_digest = "sha256:" + std::string(64, 'a');
    journal.target_precondition_digest = "sha256:" + std::string(64, 'b');
    publish(journal);
    EXPECT_EQ(recover_text(), removed + R"("})");
    EXPECT_FALSE(exists(transaction));
    EXPECT_FALSE(exists(dir.join(".vesk-setup-system/journal.json")));

    // Something else at the name is named.
    write_file(transaction, "");
    EXPECT_EQ(recover_text(), "recovery_required: " + transaction +
                                  " is not a directory forward configuration made; remove it, then run the same "
                                  "request again");
    EXPECT_TRUE(exists(transaction));
}

TEST_F(Recovery, APreparedJournalLaysTheSlotBackWithTheProviderStateAsItWas) {
    write_file(dir.join("AGENTS.md"), "# before\n");
    write_file(dir.join("skills/a/SKILL.md"), "a\n");
    write_file(dir.join("notes.txt"), "the user's own\n");
    core::ProviderState before = applied_state("operation_first", {"AGENTS.md", "skills/a/SKILL.md"});
    // The state must be in place before the capture, since the slot saves the state it finds. The
    // files come earlier still, because the state holds a digest of them.
    ASSERT_TRUE(core::write_provider_state(dir.path(), before));
    const std::string slot = capture({"AGENTS.md", "skills/a/SKILL.md"});
    const auto target_before = snapshot_tree(dir.path());

    // The interrupted apply had withdrawn one file, rewritten another and its state.
    core::Journal journal = journal_of(applied_state("operation_next", {}), core::JournalPhase::prepared);
    // The state made by applied_state has no backup_ref, so the journal is told here which slot to
    // restore from.
    journal.backup_ref = slot;
    publish(journal);
    ::unlink(dir.join("skills/a/SKILL.md").c_str());
    write_file(dir.join("AGENTS.md"), "# half written");
    ASSERT_TRUE(core::write_provider_state(dir.path(), applied_state("operation_next", {})));

    auto answer = recover_operation(dir.path());
    ASSERT_TRUE(answer) << answer.error().display();
    // Measured after recovery over the paths the earlier state recorded. The answer reports this
    // same value under both digest names.
    auto digest = measure_target_digest(canonical(), before.written_paths);
    EXPECT_EQ(core::json::to_compact(*answer), R"({"state":"verified","recovered":true,"phase":"prepared","restored_from":")" +
                                                   slot + R"(","target_digest":")" + *digest +
                                                   R"(","target_identity_digest":")" + *digest + "\"}");
    auto after = snapshot_tree(dir.path());
    auto expected = target_before;
    // The state directory is left out on both sides, because recovery changes it by clearing the
    // journal. What remains must match entry for entry, including notes.txt, which no operation
    // recorded.
    for (auto* tree : {&after, &expected}) {
        std::erase_if(*tree, [](const auto& entry) { return entry.first.starts_with(".vesk-setup-system"); });
    }
    EXPECT_EQ(after, expected);
    EXPECT_FALSE(exists(dir.join(".vesk-setup-system/journal.json")));
    EXPECT_TRUE(exists(dir.join(".vesk-setup-system/backups/" + slot + "/slot.json")));
    EXPECT_EQ(recover_text(), R"({"state":"verified","recovered":false,"detail":"no journal is published; there is nothing to resolve"})");
}

// Recovery reads the slot its journal names and no other: a damaged record of another
// slot, which still fails every listing of the pool, does not keep the interrupted
// operation from being undone.
TEST_F(Recovery, ADamagedRecordOfAnotherSlotDoesNotBlockIt) {
    write_file(dir.join("AGENTS.md"), "# before\n");
    core::ProviderState before = applied_state("operation_first", {"AGENTS.md"});
    ASSERT_TRUE(core::write_provider_state(dir.path(), before));
    const std::string slot = capture({"AGENTS.md"});
    const std::string pool = state_dir() + "/backups";
    write_file(pool + "/slot-000000000007/slot.json", "{");

    core::Journal journal = journal_of(applied_state("operation_next", {}), core::JournalPhase::prepared);
    journal.backup_ref = slot;
    publish(journal);
    write_file(dir.join("AGENTS.md"), "# half written");

    // Shows that the damaged record really does break a listing of the pool; without this check
    // the test could pass with a record that harms nothing.
    EXPECT_FALSE(core::list_completed_slots(pool));
    auto answer = recover_operation(dir.path());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(read_file(dir.join("AGENTS.md")), "# before\n");
    EXPECT_FALSE(exists(state_dir() + "/journal.json"));
    EXPECT_EQ(read_file(pool + "/slot-000000000007/slot.json"), "{");
}

TEST_F(Recovery, ThePreviousProviderStateDecidesTheStateFile) {
    // A target this provider had not written: the state file the apply wrote goes.
    write_file(dir.join("AGENTS.md"), "# user\n");
    // No provider state has been written yet, so the slot records that there was none. The state
    // file written further down therefore has no earlier version, and recovery removes it.
    std::string slot = capture({"AGENTS.md"});
    core::Journal journal = journal_of(applied_state("operation_next", {}), core::JournalPhase::prepared);
    journal.backup_ref = slot;
    publish(journal);
    ASSERT_TRUE(core::write_provider_state(dir.path(), applied_state("operation_next", {"AGENTS.md"})));
    ASSERT_TRUE(recover_operation(dir.path()));
    EXPECT_FALSE(exists(dir.join(STATE_FILE)));
    EXPECT_EQ(read_file(dir.join("AGENTS.md")), "# user\n");

    // A slot that saved neither leaves the state file as it stands.
    auto record = core::read_backup_record(dir.join(".vesk-setup-system/backups/" + slot));
    // Both layers are checked: the read can fail, and a successful read can still hold no record.
    ASSERT_TRUE(record && *record);
    (*record)->previous_written_paths.reset();
    auto object = core::slot_record_to_json(**record);
    write_file(dir.join(".vesk-setup-system/backups/" + slot + "/slot.json"), *core::json::to_canonical(*object));
    // The first recovery cleared the journal, so it is published again. It names the same slot,
    // whose record no longer says what the provider had written before.
    publish(journal);
    ASSERT_TRUE(core::write_provider_state(dir.path(), applied_state("operation_next", {})));
    ASSERT_TRUE(recover_operation(dir.path()));
    EXPECT_TRUE(exists(dir.join(STATE_FILE)));
}

TEST_F(Recovery, RefusalsKeepTheJournal) {
    write_file(dir.join("AGENTS.md"), "# before\n");
    core::ProviderState foreign = applied_state("operation_first", {"AGENTS.md"});
    // The state is captured into the slot with this other target in it, which is what the second
    // case below is refused for.
    foreign.canonical_target = "/elsewhere";
    ASSERT_TRUE(core::write_provider_state(dir.path(), foreign));
    const std::string slot = capture({"AGENTS.md"});
    core::ProviderState next = applied_state("operation_next", {});

    struct Case {
        std::function<void(core::Journal&)> edit;
        std::string refusal;
    } cases[] = {
        {[](core::Journal& j) { j.target_scope = "global"; }, "recovery_required: the recorded recovery scope is invalid"},
        {[&](core::Journal& j) { j.backup_ref = slot; }, "recovery_required: saved provider metadata belongs to another target"},
        {[](core::Journal& j) { j.backup_ref = "slot-000000000009"; },
         "digest_mismatch: backup slot-000000000009 is absent or incomplete"},
        {[&](core::Journal& j) {
             // The state in place belongs to operation_first while the journal names
             // operation_next, so the committed result cannot match its record.
             j.phase = core::JournalPhase::committed;
             j.backup_ref = slot;
         },
         "recovery_required: the committed configuration result differs from its recorded operation; the journal was "
         "preserved"},
    };
    // Each case starts from a fresh journal and publishes it over the one that the previous
    // refusal kept. An edit therefore does not carry over into the next case.
    for (const Case& c : cases) {
        core::Journal journal = journal_of(next, core::JournalPhase::prepared);
        c.edit(journal);
        publish(journal);
        EXPECT_EQ(recover_text(), c.refusal);
        auto kept = core::read_journal(state_dir());
        ASSERT_TRUE(kept && *kept);
        EXPECT_EQ(**kept, journal);
    }
    EXPECT_EQ(read_file(dir.join("AGENTS.md")), "# before\n");
}

TEST_F(Recovery, ACommittedJournalIsCheckedAgainstTheTarget) {
    write_file(dir.join("AGENTS.md"), "# after\n");
    core::ProviderState state = applied_state("operation_done", {"AGENTS.md"});
    // No slot is captured in this test, so the name refers to nothing on disk. The recovery below
    // still succeeds, because a committed journal is checked against the target and not restored
    // from a slot.
    state.backup_ref = "slot-000000000001";
    ASSERT_TRUE(core::write_provider_state(dir.path(), state));
    publish(journal_of(state, core::JournalPhase::committed));

    // A recorded file that changed since: refused, and nothing is cleared.
    write_file(dir.join("AGENTS.md"), "# edited\n");
    EXPECT_EQ(recover_text(), "recovery_required: the committed configuration result differs from its recorded "
                              "operation; the journal was preserved");
    EXPECT_TRUE(exists(dir.join(".vesk-setup-system/journal.json")));

    // Writing the same bytes again is enough for the measured digest to match the recorded one, so
    // the refused journal can now be resolved. The answer has no restored_from, since nothing was
    // laid back.
    write_file(dir.join("AGENTS.md"), "# after\n");
    EXPECT_EQ(recover_text(), R"({"state":"verified","recovered":true,"phase":"committed","target_digest":")" +
                                  state.target_identity_digest + R"(","target_identity_digest":")" +
                                  state.target_identity_digest + "\"}");
    EXPECT_FALSE(exists(dir.join(".vesk-setup-system/journal.json")));
}

}  // namespace
}  // namespace vss::engine::recover_operation_test
