/*
 * Exercises the table of software operations kept in a prefix's store: how a row is admitted,
 * loaded, completed or refused. Each test builds a fresh temporary prefix, drives it through the
 * public calls, and then reads the tables back with plain SQL, so a refusal is judged by what
 * stayed on disk as well as by its error. An operation goes from an active row, through work
 * records put beside it, to a finished row with an outcome. Order matters in the setups: work
 * records must follow the admission, because a store that already holds one refuses a new
 * operation.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/digest/sha256.hpp"
#include "core/records/software_store.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/prefix_fixture.hpp"

namespace vss::core::software::operations_table_test {
namespace {

// Two well-formed digests, the prefix and 64 hex digits, that differ from each other. Nothing is
// hashed, so tests can vary the digest while keeping the id.
const std::string DIGEST_A = "sha256:" + std::string(64, 'a');
const std::string DIGEST_B = "sha256:" + std::string(64, 'b');

// Gives the tests a view of the stored rows that does not pass through the loading code under
// test. Each helper opens its own connection for one call, so it sees only what earlier calls have
// committed.
struct Prefix : PrefixFixture {

    // Runs statements on a writable connection, as no writer of ours would.
    void exec(const std::string& sql) const {
        // A failed ASSERT leaves only this function, not the test that called it, so the caller
        // runs on with the failure recorded.
        auto store = open_software_records(fd.get(), true);
        ASSERT_TRUE(store && *store);
        auto done = records::exec_batch((*store)->db(), sql);
        ASSERT_TRUE(done) << done.error().text();
    }
    // Flattens each row to one string for comparing before and after a call, with '-' for NULL. An
    // active row reads "op-1 sha256:aa... 1 -", and a finished one has '-' in third place followed
    // by its outcome. Errors come back as a marker string, so they show up in the failed
    // comparison.
    std::vector<std::string> rows() const {
        auto store = open_software_records(fd.get(), false);
        if (!store || !*store) return {"no store"};
        auto texts = records::query_texts(
            (*store)->db(), "SELECT id||' '||digest||' '||ifnull(active,'-')||' '||ifnull(CAST(outcome AS TEXT),'-') "
                            "FROM operations ORDER BY id");
        return texts ? *texts : std::vector<std::string>{"query failed"};
    }
    // Lists kind and command but leaves the version out. Two receipts of vesk therefore give
    // "receipt vesk" twice, and a test that cares which one is left must look it up by key.
    std::vector<std::string> records() const {
        auto store = open_software_records(fd.get(), false);
        if (!store || !*store) return {"no store"};
        auto texts = records::query_texts((*store)->db(), "SELECT kind||' '||command FROM records ORDER BY kind");
        return texts ? *texts : std::vector<std::string>{"query failed"};
    }
};

// Builds an intent whose id, digest and kind can vary while the rest stays fixed. The digest
// argument goes into the binding only; initial_digest stays DIGEST_A even when the binding carries
// DIGEST_B.
Intent intent_of(IntentKind kind, std::string id = "op-1", std::string digest = DIGEST_A) {
    Intent intent;
    intent.intent = SoftwareRequest{{std::move(id), std::move(digest)}, "vesk", "1.0.52", kind};
    intent.root_identity = {1, 2};
    intent.control = ".vesk-setup-system";
    intent.member = "vesk";
    intent.initial_digest = DIGEST_A;
    intent.outside_digest = DIGEST_B;
    return intent;
}

// Key of a work record, whose version is left empty. Receipts carry a version and are therefore
// spelled out in full where they are needed.
SoftwareRecordKey work_key(SoftwareRecordKind kind, std::string command = "vesk") {
    return SoftwareRecordKey{kind, std::move(command), ""};
}

TEST(OperationsTable, AdmitLoadCompleteAndAnswerAgain) {
    Prefix prefix;
    const Intent intent = intent_of(IntentKind::install);
    const OperationReference& reference = intent.intent.binding;
    // Loading from a prefix without a store succeeds with an empty optional, and the check below
    // shows that asking did not create the store directory.
    auto none = load_software_operation(prefix.get(), reference);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(testing::exists(prefix.path + "/.quarn-software"));

    // The first admission is what creates the store here.
    ASSERT_TRUE(insert_active_operation(prefix.get(), intent));
    auto active = load_software_operation(prefix.get(), reference);
    ASSERT_TRUE(active && *active);
    EXPECT_EQ((*active)->intent, intent);
    EXPECT_FALSE((*active)->outcome);
    // Naming the active operation excludes it from the question, so nothing else is pending.
    // Without a reference the row itself counts. The same id with DIGEST_B does not match the row,
    // so the active operation counts as somebody else's.
    EXPECT_FALSE(*software_operation_pending(prefix.get(), reference));
    EXPECT_TRUE(*software_operation_pending(prefix.get(), std::nullopt));
    EXPECT_TRUE(*software_operation_pending(prefix.get(), OperationReference{"op-1", DIGEST_B}));

    // Both records go in after the admission, since an installation record already present would
    // have refused it.
    ASSERT_TRUE(put_software_record(prefix.get(), work_key(SoftwareRecordKind::installation), "{}"));
    ASSERT_TRUE(put_software_record(prefix.get(), SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", "1.0.52"}, "{}"));
    // Completion takes the key of the work record to delete along with writing the outcome. The
    // installation record goes and the receipt stays, as the next check shows.
    ASSERT_TRUE(complete_software_operation(prefix.get(), reference, work_key(SoftwareRecordKind::installation),
                                            OutcomeInstalled{4}));
    EXPECT_EQ(prefix.records(), std::vector<std::string>{"receipt vesk"});
    auto finished = load_software_operation(prefix.get(), reference);
    ASSERT_TRUE(finished && *finished);
    EXPECT_EQ((*finished)->outcome, Outcome(OutcomeInstalled{4}));
    // Finishing sets the active column to NULL and stores the outcome as compact JSON, while the
    // id and digest remain to answer later loads.
    EXPECT_EQ(prefix.rows(), std::vector<std::string>{"op-1 " + DIGEST_A + " - {\"kind\":\"installed\",\"files\":4}"});

    // Only receipts and finished rows: nothing pending, and the next operation is admitted.
    EXPECT_FALSE(*software_operation_pending(prefix.get(), std::nullopt));
    // Finishing twice changes nothing.
    expect_refused(complete_software_operation(prefix.get(), reference, std::nullopt, OutcomeInstalled{4}));
    // Same id, another digest: refused on loading, and as a new row.
    expect_refused(load_software_operation(prefix.get(), OperationReference{"op-1", DIGEST_B}));
    // The store is idle at this point, so the refusal comes from the id being taken, even though
    // both kind and digest differ from the finished row.
    expect_refused(insert_active_operation(prefix.get(), intent_of(IntentKind::update, "op-1", DIGEST_B)));
    ASSERT_TRUE(insert_active_operation(prefix.get(), intent_of(IntentKind::remove, "op-2")));
    EXPECT_EQ(prefix.rows().size(), 2u);
}

// One work record or one active row is enough to refuse a new operation, whichever command it
// belongs to.
TEST(OperationsTable, BusyStoreAdmitsNothing) {
    struct Case {
        const char* what;
        // Puts the one obstacle into a fresh prefix. It returns void because ASSERT macros need
        // that.
        std::function<void(const Prefix&)> plant;
    } cases[] = {
        {"installation record",
         [](const Prefix& p) { ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::installation), "x")); }},
        {"preparation record",
         [](const Prefix& p) { ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::preparation), "x")); }},
        {"removal record",
         [](const Prefix& p) { ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::removal), "x")); }},
        {"switch record of another command",
         [](const Prefix& p) {
             // The record belongs to "other" while the new intent is for "vesk": the store admits
             // one operation at a time across commands, not one per command.
             ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::switch_record, "other"), "x"));
         }},
        {"active row", [](const Prefix& p) { ASSERT_TRUE(insert_active_operation(p.get(), intent_of(IntentKind::update, "op-0"))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        c.plant(prefix);
        // Empty in the record cases, and the single row of op-0 in the last one. Either way the
        // refused insert must leave it as it was.
        std::vector<std::string> rows = prefix.rows();
        expect_refused(insert_active_operation(prefix.get(), intent_of(IntentKind::install)));
        EXPECT_EQ(prefix.rows(), rows);
        // In the first four cases there is no operation row at all, so this also shows that a
        // leftover work record alone counts as pending.
        EXPECT_TRUE(*software_operation_pending(prefix.get(), std::nullopt));
    }
}

// Covers recording an operation that is over as soon as it is written. It is stored with the
// cancelled outcome, which an install may not have.
TEST(OperationsTable, FinishedAtOnceOnlyForUpdateAndRemove) {
    Prefix prefix;
    // The kind is checked before the store is created, hence no directory afterwards.
    expect_refused(insert_finished_operation(prefix.get(), intent_of(IntentKind::install)));
    EXPECT_FALSE(testing::exists(prefix.path + "/.quarn-software"));
    ASSERT_TRUE(insert_finished_operation(prefix.get(), intent_of(IntentKind::remove)));
    auto loaded = load_software_operation(prefix.get(), {"op-1", DIGEST_A});
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->outcome, Outcome(OutcomeCancelled{}));
    // A finished row is no active one: the store takes a new operation.
    EXPECT_FALSE(*software_operation_pending(prefix.get(), std::nullopt));
    expect_refused(insert_finished_operation(prefix.get(), intent_of(IntentKind::update)));  // same id
    // A fresh id, so that the refusal below cannot come from op-1 being taken.
    Intent invalid = intent_of(IntentKind::update, "op-3");
    // This is the name of the store's own directory, which an intent may not claim as its control
    // name.
    invalid.control = ".quarn-software";
    expect_refused(insert_finished_operation(prefix.get(), invalid));
}

// Each case starts from a properly admitted operation and spoils one thing about its completion.
// Both tables must then read as before, including any work record the completion would have
// deleted.
TEST(OperationsTable, CompletionRolledBackOnEveryRefusal) {
    struct Case {
        const char* what;
        IntentKind kind;
        // The work record to delete with the completion; nullopt claims that there is none to
        // delete.
        std::optional<SoftwareRecordKey> key;
        // Must fit the kind of the intent and, for an installation, a bounded file count: 0 and
        // 65537 are refused here, while 4 is accepted in the first test.
        Outcome outcome;
        std::function<void(const Prefix&)> plant;
    } cases[] = {
        {"installed with no files", IntentKind::install, std::nullopt, OutcomeInstalled{0}, nullptr},
        {"installed with 65537 files", IntentKind::update, std::nullopt, OutcomeInstalled{65537}, nullptr},
        {"installed for a removal", IntentKind::remove, std::nullopt, OutcomeInstalled{1}, nullptr},
        {"removed for an install", IntentKind::install, std::nullopt, OutcomeRemoved{true}, nullptr},
        {"cancelled for an install", IntentKind::install, std::nullopt, OutcomeCancelled{}, nullptr},
        {"key of another command", IntentKind::install, work_key(SoftwareRecordKind::installation, "other"),
         OutcomeInstalled{1},
         [](const Prefix& p) {
             // The record really exists, so the refusal is about its command and not about a key
             // that finds nothing.
             ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::installation, "other"), "x"));
         }},
        {"key of a preparation", IntentKind::install, work_key(SoftwareRecordKind::preparation), OutcomeInstalled{1},
         [](const Prefix& p) { ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::preparation), "x")); }},
        {"key of a receipt", IntentKind::install, SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", "1.0.52"},
         OutcomeInstalled{1},
         [](const Prefix& p) {
             // Stored as well, so what is refused is using a receipt as the work record, not a
             // missing row.
             ASSERT_TRUE(put_software_record(p.get(), SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", "1.0.52"},
                                             "x"));
         }},
        {"key naming no record", IntentKind::remove, work_key(SoftwareRecordKind::removal), OutcomeRemoved{true}, nullptr},
        {"a switch record left", IntentKind::remove, work_key(SoftwareRecordKind::removal), OutcomeRemoved{true},
         [](const Prefix& p) {
             // The key is right and its record is present. Only the switch record of another
             // command, still there after the deletion, stands in the way, so the deletion has to
             // be undone too.
             ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::removal), "x"));
             ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::switch_record, "other"), "x"));
         }},
        {"a preparation left without a key", IntentKind::update, std::nullopt, OutcomeCancelled{},
         [](const Prefix& p) { ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::preparation), "x")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        const Intent intent = intent_of(c.kind);
        // The admission must come before the planting, or the planted record would make this
        // insert fail instead of the completion.
        ASSERT_TRUE(insert_active_operation(prefix.get(), intent));
        // A std::function made from nullptr tests false, and calling it would throw.
        if (c.plant) c.plant(prefix);
        // Taken after the planting, so the comparison below covers the planted records and the
        // still active row.
        std::vector<std::string> rows = prefix.rows(), records = prefix.records();
        expect_refused(complete_software_operation(prefix.get(), intent.intent.binding, c.key, c.outcome));
        EXPECT_EQ(prefix.rows(), rows);
        EXPECT_EQ(prefix.records(), records);
    }
}

// A removal's end takes out the removed version's receipt in its own transaction, and
// nothing but that receipt.
TEST(OperationsTable, ARemovalsEndDeletesOnlyTheRemovedVersionsReceipt) {
    // Only the version varies, which tells the receipt of the removed 1.0.52 from the one of
    // 1.0.49.
    const auto receipt = [](std::string version) {
        return SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", std::move(version)};
    };
    // Stores the removal's work record and receipts for two versions, so that deleting too much
    // and deleting the wrong one can both be seen.
    const auto plant = [&](const Prefix& p) {
        ASSERT_TRUE(put_software_record(p.get(), work_key(SoftwareRecordKind::removal), "x"));
        ASSERT_TRUE(put_software_record(p.get(), receipt("1.0.52"), "x"));
        ASSERT_TRUE(put_software_record(p.get(), receipt("1.0.49"), "x"));
    };
    struct Case {
        const char* what;
        IntentKind kind;
        SoftwareRecordKey key;
        Outcome outcome;
        // The receipt to delete with the completion, passed as the optional last argument. It must
        // be a receipt of the intent's own command and version, and the intent must be a removal.
        SoftwareRecordKey removed;
    } refused[] = {
        {"another version's receipt", IntentKind::remove, work_key(SoftwareRecordKind::removal), OutcomeRemoved{true},
         receipt("1.0.49")},
        {"a receipt for an update", IntentKind::update, work_key(SoftwareRecordKind::installation),
         OutcomeInstalled{1}, receipt("1.0.52")},
        {"a work record as the receipt", IntentKind::remove, work_key(SoftwareRecordKind::removal),
         OutcomeRemoved{true}, work_key(SoftwareRecordKind::preparation)},
        {"a receipt of another command", IntentKind::remove, work_key(SoftwareRecordKind::removal),
         OutcomeRemoved{true}, SoftwareRecordKey{SoftwareRecordKind::receipt, "other", "1.0.52"}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        const Intent intent = intent_of(c.kind);
        ASSERT_TRUE(insert_active_operation(prefix.get(), intent));
        plant(prefix);
        // The update's key names an installation record, which the shared planting does not store.
        if (c.kind == IntentKind::update) {
            ASSERT_TRUE(put_software_record(prefix.get(), work_key(SoftwareRecordKind::installation), "x"));
        }
        std::vector<std::string> rows = prefix.rows(), records = prefix.records();
        expect_refused(complete_software_operation(prefix.get(), intent.intent.binding, c.key, c.outcome, c.removed));
        EXPECT_EQ(prefix.rows(), rows);
        EXPECT_EQ(prefix.records(), records);
    }
    {
        SCOPED_TRACE("a receipt already gone");
        Prefix prefix;
        const Intent intent = intent_of(IntentKind::remove);
        ASSERT_TRUE(insert_active_operation(prefix.get(), intent));
        // No receipt is planted this time. Naming 1.0.52 must then fail the whole completion
        // instead of passing as already done.
        ASSERT_TRUE(put_software_record(prefix.get(), work_key(SoftwareRecordKind::removal), "x"));
        std::vector<std::string> rows = prefix.rows();
        expect_refused(complete_software_operation(prefix.get(), intent.intent.binding,
                                                   work_key(SoftwareRecordKind::removal), OutcomeRemoved{true},
                                                   receipt("1.0.52")));
        EXPECT_EQ(prefix.rows(), rows);
    }
    Prefix prefix;
    const Intent intent = intent_of(IntentKind::remove);
    ASSERT_TRUE(insert_active_operation(prefix.get(), intent));
    plant(prefix);
    ASSERT_TRUE(complete_software_operation(prefix.get(), intent.intent.binding, work_key(SoftwareRecordKind::removal),
                                            OutcomeRemoved{true}, receipt("1.0.52")));
    // Three records went in and one is left: the removal record and one receipt are gone. The text
    // does not show the version, so the lookup below settles which receipt stayed.
    EXPECT_EQ(prefix.records(), std::vector<std::string>{"receipt vesk"});
    auto kept = lookup_software_record(prefix.get(), receipt("1.0.49"));
    EXPECT_TRUE(kept && *kept) << "only the removed version's receipt goes";
    auto row = load_software_operation(prefix.get(), intent.intent.binding);
    ASSERT_TRUE(row && *row && (*row)->outcome);
    EXPECT_EQ(*(*row)->outcome, Outcome(OutcomeRemoved{true}));
}

// Rows are written by SQL, past the checks of the insert functions, so loading has to find the
// damage by itself.
TEST(OperationsTable, StoredRowsAreCheckedOnLoading) {
    const std::string intent = encode_software_intent(intent_of(IntentKind::update));
    // Quotes the text as an SQL literal without escaping, so it must not contain a single quote.
    auto blob = [](const std::string& text) { return "CAST('" + text + "' AS BLOB)"; };
    struct Case {
        const char* what;
        // Values in column order: id, digest, active, intent, outcome. The size cases pad the JSON
        // with trailing spaces, which do not change its meaning, so only the length decides: 32768
        // bytes load and 32769 do not.
        std::string insert;
        bool loads;
    } cases[] = {
        {"as written", "('op-1','" + DIGEST_A + "',1," + blob(intent) + ",NULL)", true},
        {"intent of 32769 bytes",
         "('op-1','" + DIGEST_A + "',1," + blob(intent + std::string(32769 - intent.size(), ' ')) + ",NULL)", false},
        {"intent of 32768 bytes",
         "('op-1','" + DIGEST_A + "',1," + blob(intent + std::string(32768 - intent.size(), ' ')) + ",NULL)", true},
        {"intent of another operation",
         "('op-1','" + DIGEST_A + "',1," + blob(encode_software_intent(intent_of(IntentKind::update, "op-9"))) + ",NULL)",
         false},
        {"unreadable intent", "('op-1','" + DIGEST_A + "',1," + blob("{}") + ",NULL)", false},
        {"outcome that does not pair", "('op-1','" + DIGEST_A + "',NULL," + blob(intent) + "," +
                                           blob(R"({"kind":"removed","removed":true})") + ")",
         false},
        {"unreadable outcome", "('op-1','" + DIGEST_A + "',NULL," + blob(intent) + "," + blob("[]") + ")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        // Opening for writing creates the store in the fresh prefix, so no operation has to be
        // admitted first.
        prefix.exec("INSERT INTO operations VALUES " + c.insert);
        auto loaded = load_software_operation(prefix.get(), {"op-1", DIGEST_A});
        if (c.loads) {
            ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().display());
        } else {
            expect_refused(loaded);
        }
    }
    // The table itself refuses a row that is neither active nor finished.
    Prefix prefix;
    // Opened directly because exec() asserts success, while here the statement has to fail. With
    // both active and outcome NULL the row would be in no valid state.
    auto store = open_software_records(prefix.get(), true);
    ASSERT_TRUE(store && *store);
    EXPECT_FALSE(records::exec_batch((*store)->db(), "INSERT INTO operations VALUES ('op-1','" + DIGEST_A +
                                                         "',NULL," + blob(intent) + ",NULL)"));
}

TEST(OperationsTable, PendingAndActiveOnAPrefixWithoutStore) {
    Prefix prefix;
    // With a reference the answer is true, since that operation is not the active one here;
    // without a reference the same empty prefix has nothing pending.
    EXPECT_TRUE(*software_operation_pending(prefix.get(), OperationReference{"op-1", DIGEST_A}));
    EXPECT_FALSE(*software_operation_pending(prefix.get(), std::nullopt));
    // A null store stands for a prefix that has none, and reads as no active operation instead of
    // an error.
    auto active = read_active_operation(nullptr);
    ASSERT_TRUE(active);
    EXPECT_FALSE(*active);
    // An empty id is refused even though there is no store to search, unlike a valid reference,
    // which would load as absent.
    expect_refused(load_software_operation(prefix.get(), {"", DIGEST_A}));
    // None of the calls above, refused or not, may leave anything in the prefix.
    EXPECT_TRUE(testing::snapshot_tree(prefix.path).empty());
}

}  // namespace
}  // namespace vss::core::software::operations_table_test
