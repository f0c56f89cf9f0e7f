/*
 * Walks one forward operation through the phases the store keeps for it and checks what every move
 * writes or refuses. The helper arrange brings a fresh operation to a chosen start with the
 * store's own functions, and dump turns its row and recorded changes into text that is compared
 * before and after a move. An operation begins as prepared or applying, may get a stage, then goes
 * through finishing to completed; a prepared one needs a stage and the move to applying first.
 * Refusals come back as error results and must leave the rows as they were. The later tests cover
 * the schema migration, the form in which changes are stored, and the limits on inserting them.
 */
#include "core/forward/operation_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/forward/operation_loader.hpp"
#include "forward_fixture.hpp"

namespace vss::core::forward::operation_store_test {
namespace {

// Everything the store holds about one operation, for "nothing changed" checks.
std::string dump(ForwardSession& session, std::string_view id) {
    // Stays empty when the id has neither a row nor changes, which is how later tests show that a
    // refused begin wrote nothing.
    std::string out;
    // SQL quote() writes a blob as X'..' in hex and a missing value as the bare word NULL, so an
    // empty blob and NULL give different text.
    auto query = must(forward_sql(records::Statement::prepare(
        session.db(), "SELECT quote(digest),quote(admission),quote(context),quote(stage),phase,quote(active),"
                      "quote(outcome) FROM operations WHERE id=?1")));
    must(forward_sql(query.bind_text(1, id)));
    while (must(forward_sql(query.step()))) {
        // A bar closes every column, so a NULL column followed by another shows up as |NULL|.
        for (int i = 0; i < 7; ++i) out += query.column_bytes(i) + "|";
    }
    auto changes = must(forward_sql(records::Statement::prepare(
        session.db(), "SELECT sequence,quote(metadata),quote(payload) FROM changes WHERE operation=?1 ORDER BY sequence")));
    must(forward_sql(changes.bind_text(1, id)));
    while (must(forward_sql(changes.step()))) {
        // A change starts on a new line with its sequence number and ends with its payload.
        // Sequence 0 therefore gives "\n0", and a removal in last place makes the whole text end
        // in NULL.
        out += "\n" + std::to_string(changes.column_int64(0)) + changes.column_bytes(1) + changes.column_bytes(2);
    }
    return out;
}

// One write and one removal, so both kinds of payload pass through the store.
std::vector<ForwardChange> two_changes() {
    std::vector<ForwardChange> changes;
    changes.push_back(ForwardChange{"a.toml", {}, content("a")});
    changes.push_back(ForwardChange{"b.toml", {}, std::nullopt});
    return changes;
}

// Added by the move to finishing. After two_changes they load at indexes 2 and 3.
std::vector<ForwardChange> closing_changes() {
    std::vector<ForwardChange> changes;
    changes.push_back(ForwardChange{"state.json", {}, content("{}")});
    changes.push_back(ForwardChange{"ledger.json", {}, content("[]")});
    return changes;
}

// A start is a phase together with whether a stage is recorded. The last two have no variant
// without a stage, because arrange records one on its way to them.
enum class Start { prepared, prepared_staged, applying, applying_staged, finishing, completed };

// Brings a fresh operation "op-1" into the given phase through the store's own moves.
void arrange(ForwardSession& session, Start start) {
    auto& store = session.connection;
    const Admission admission = make_admission();
    // This flag decides the phase in which the row is first recorded: true gives prepared, false
    // gives applying.
    bool prepared = start == Start::prepared || start == Start::prepared_staged;
    must(begin_forward_operation(store, admission, json::make_object({{"k", 1}}), two_changes(), prepared));
    if (start == Start::prepared || start == Start::applying) return;
    // The pair {1, 2} is made up. No directory stands behind it, since these tests look at the
    // stored row and not at the disk.
    must(set_operation_stage(store, admission.operation_id, {1, 2}));
    if (start == Start::prepared_staged || start == Start::applying_staged) return;
    // Both prepared starts have returned by now. That matters because finishing is refused from
    // prepared, with or without a stage.
    must(set_operation_finishing(store, admission.operation_id, closing_changes(), json::make_object({{"state", "verified"}})));
    if (start == Start::finishing) return;
    must(set_operation_completed(store, admission.operation_id));
}

using Action = std::function<Result<void>(records::HeldConnection&)>;

// Tries six moves from six starts, 36 cases in all. Each case has its own target, so a move that
// is accepted cannot affect the next one.
TEST(OperationPhases, EachMoveIsGuardedByItsPhase) {
    const Admission admission = make_admission();
    const std::string id = admission.operation_id;
    const json::Value outcome = json::make_object({{"state", "verified"}});
    struct Move {
        std::string name;
        Action action;
        // The starts from which the action must succeed. From every other start it must fail and
        // change nothing.
        std::vector<Start> allowed;
    };
    std::vector<Move> moves = {
        {"stage", [&](auto& s) { return set_operation_stage(s, id, {3, 4}); }, {Start::prepared, Start::applying}},
        {"applying", [&](auto& s) { return set_operation_applying(s, id); }, {Start::prepared_staged}},
        {"finishing", [&](auto& s) { return set_operation_finishing(s, id, closing_changes(), outcome); },
         {Start::applying, Start::applying_staged}},
        {"completed", [&](auto& s) { return set_operation_completed(s, id); }, {Start::finishing}},
        {"cancelled", [&](auto& s) { return record_operation_cancelled(s, admission, cancelled_answer(admission)); },
         {Start::prepared, Start::prepared_staged, Start::applying}},
        {"cancelled with another digest",
         [&](auto& s) {
             // Same id, different plan digest. The empty list below means this is refused even
             // from starts where the matching admission may be cancelled, so the id alone is not
             // enough.
             Admission other = admission;
             other.plan_digest = digest_of('f');
             return record_operation_cancelled(s, other, cancelled_answer(other));
         },
         {}},
    };
    const Start starts[] = {Start::prepared, Start::prepared_staged, Start::applying, Start::applying_staged,
                            Start::finishing, Start::completed};
    for (const Move& move : moves) {
        for (Start start : starts) {
            // The number is the position in Start, counted from 0: "stage from start 3" means
            // applying_staged.
            SCOPED_TRACE(move.name + " from start " + std::to_string(static_cast<int>(start)));
            ForwardTarget target;
            ForwardSession session = target.open();
            arrange(session, start);
            // Taken after arrange, so that the comparison covers the move alone.
            std::string before = dump(session, id);
            auto moved = move.action(session.connection);
            bool allowed = std::find(move.allowed.begin(), move.allowed.end(), start) != move.allowed.end();
            EXPECT_EQ(moved.has_value(), allowed);
            if (!moved) {
                expect_forward_failure(moved.error());
                EXPECT_EQ(dump(session, id), before);
            } else {
                // Success must also be visible in the rows. A move that matched no row and still
                // reported success would be caught here.
                EXPECT_NE(dump(session, id), before);
            }
        }
    }
}

TEST(OperationPhases, FinishingAppendsTwoChangesAndCompletionClearsThem) {
    ForwardTarget target;
    ForwardSession session = target.open();
    arrange(session, Start::finishing);
    auto changes = must(load_operation_changes(session.connection, "op-1"));
    // Two changes from the begin and two from finishing, in that order.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[2].path, "state.json");
    EXPECT_EQ(changes[3].path, "ledger.json");
    // Index 1 is the removal of b.toml. It must come back without content and not as an empty
    // file.
    EXPECT_FALSE(changes[1].after);
    must(set_operation_completed(session.connection, "op-1"));
    EXPECT_TRUE(must(load_operation_changes(session.connection, "op-1")).empty());
    auto row = must(load_forward_operation(session.connection, make_admission()));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->phase, "completed");
    EXPECT_EQ(row->context, json::Value::object());
    // 7B 7D are the bytes of "{}". Completion replaced the context {"k": 1} with an empty object,
    // stored as a blob of its compact text.
    EXPECT_NE(dump(session, "op-1").find("X'7B7D'"), std::string::npos);
}

// The closing changes and the outcome are written together or not at all. If the outcome is
// refused, neither state.json nor ledger.json may remain among the changes.
TEST(OperationPhases, AnOversizedOutcomeRollsTheClosingChangesBack) {
    ForwardTarget target;
    ForwardSession session = target.open();
    arrange(session, Start::applying);
    std::string before = dump(session, "op-1");
    // The compact text of this string is 8,388,609 bytes: one past the bound.
    json::Value outcome(std::string(RECORD_BYTE_LIMIT - 1, 'x'));
    auto finished = set_operation_finishing(session.connection, "op-1", closing_changes(), outcome);
    ASSERT_FALSE(finished);
    expect_forward_failure(finished.error());
    EXPECT_EQ(dump(session, "op-1"), before);
}

TEST(OperationPhases, CancellingAnUnknownIdRecordsACompletedRow) {
    ForwardTarget target;
    ForwardSession session = target.open();
    const Admission admission = make_admission();
    // No begin came before this, so the call has to create the row itself, already in its last
    // phase. That is what uses up the id.
    must(insert_cancelled_operation(session.connection, admission, cancelled_answer(admission)));
    auto row = must(load_forward_operation(session.connection, admission));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->phase, "completed");
    EXPECT_FALSE(row->stage);
    EXPECT_EQ(row->context, json::Value::object());
    EXPECT_EQ(row->outcome, cancelled_answer(admission));
    EXPECT_NE(dump(session, "op-1").find("|NULL|"), std::string::npos) << "active is NULL";
    // The id cannot be used again.
    EXPECT_FALSE(insert_cancelled_operation(session.connection, admission, cancelled_answer(admission)));
}

TEST(OperationBegin, RefusesASecondActiveOperationBeforeAnyWrite) {
    ForwardTarget target;
    ForwardSession session = target.open();
    arrange(session, Start::applying);
    // The second operation has its own id and no changes, so the one thing left to refuse is that
    // op-1 is still active.
    auto second = begin_forward_operation(session.connection, make_admission("op-2"), json::Value::object(), {}, false);
    ASSERT_FALSE(second);
    expect_forward_failure(second.error());
    // Empty text means that neither a row nor a change was written for op-2.
    EXPECT_EQ(dump(session, "op-2"), "");
}

TEST(OperationBegin, MigratesOnlyForAPreparedOperation) {
    ForwardTarget target;
    {
        ForwardSession session = target.open();
        // Begins directly in applying, which leaves the schema at version 1.
        must(begin_forward_operation(session.connection, make_admission("op-1"), json::Value::object(), {}, false));
        EXPECT_EQ(must(forward_sql(records::query_integer(session.db(), "PRAGMA user_version"))), 1);
        // The first operation has to be completed before op-2 can begin, because a second active
        // operation is refused.
        must(set_operation_stage(session.connection, "op-1", {1, 1}));
        must(set_operation_finishing(session.connection, "op-1", closing_changes(), json::Value::object()));
        must(set_operation_completed(session.connection, "op-1"));
        std::string kept = dump(session, "op-1");
        // The last argument asks for a prepared operation, and this is what raises the schema from
        // 1 to 2.
        must(begin_forward_operation(session.connection, make_admission("op-2"), json::Value::object(), two_changes(), true));
        EXPECT_EQ(must(forward_sql(records::query_integer(session.db(), "PRAGMA user_version"))), 2);
        EXPECT_EQ(dump(session, "op-1"), kept) << "rows survive the migration";
    }
    // The first session ended with its scope, so the version and the row read here come from the
    // stored database and not from memory.
    ForwardSession reopened = target.open();
    EXPECT_EQ(reopened.connection.schema_version, 2);
    auto row = must(load_forward_operation(reopened.connection, make_admission("op-2")));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->phase, "prepared");
}

// An empty file and a removed file must stay distinct: the first is stored as X'' and the second
// as NULL.
TEST(OperationChanges, ThePayloadIsABlobAndARemovalIsNull) {
    ForwardTarget target;
    ForwardSession session = target.open();
    std::vector<ForwardChange> changes;
    changes.push_back(ForwardChange{"empty.toml", {}, content("")});
    changes.push_back(ForwardChange{"gone.toml", {}, std::nullopt});
    must(begin_forward_operation(session.connection, make_admission(), json::Value::object(), changes, false));
    std::string rows = dump(session, "op-1");
    EXPECT_NE(rows.find("\n0"), std::string::npos);
    EXPECT_NE(rows.find("X''"), std::string::npos) << rows;
    // gone.toml is the last change, so its payload is the end of the dump.
    EXPECT_TRUE(rows.ends_with("NULL")) << rows;
    auto loaded = must(load_operation_changes(session.connection, "op-1"));
    ASSERT_EQ(loaded.size(), 2u);
    // Asserted before the content is read, because after is empty for a removal and must not be
    // dereferenced then.
    ASSERT_TRUE(loaded[0].after);
    EXPECT_EQ(loaded[0].after->content(), "");
    EXPECT_FALSE(loaded[1].after);
}

TEST(OperationChanges, InsertionRefusesRepeatedPathsAndTheRowLimit) {
    ForwardTarget target;
    ForwardSession session = target.open();
    std::vector<ForwardChange> repeated = two_changes();
    // The list now writes a path and removes the same path.
    repeated[1].path = repeated[0].path;
    auto refused = begin_forward_operation(session.connection, make_admission(), json::Value::object(), repeated, false);
    ASSERT_FALSE(refused);
    // The refusal must take the operation row with it as well as the changes, or the id would be
    // left in use by an operation that never began.
    EXPECT_EQ(dump(session, "op-1"), "");
    std::vector<ForwardChange> one = {ForwardChange{"x", {}, std::nullopt}};
    // The list is short and repeats nothing. What goes too far is its starting position, which
    // already equals the limit.
    EXPECT_FALSE(insert_operation_changes(session.connection, "op-1", OPERATION_CHANGE_LIMIT, one));
}

}  // namespace
}  // namespace vss::core::forward::operation_store_test
