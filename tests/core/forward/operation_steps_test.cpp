/*
 * Takes operations through the steps of the store and checks the phase recorded after each one.
 * Admitting leaves an operation prepared with a published journal, while recording starts it
 * directly as applying. Reading the transaction directory then carries the recorded changes into
 * the target, finishing records the closing changes, a second reading carries those, and
 * completing stores the outcome. The refusal tests stop somewhere on this path, disturb the target
 * or call a step out of turn, and check that the store did not move. Cancelling and settling
 * leftovers are tested against what they must leave alone.
 */
#include "core/forward/operation_steps.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "core/forward/transaction_directory.hpp"
#include "core/json/writer.hpp"
#include "forward_transaction_fixture.hpp"

namespace vss::core::forward::operation_steps_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::read_file;
using testing::write_file;

// Reads the phase through the loader, so the admission must match the recorded row; a mismatch
// fails the test instead of giving a phase. The text none means that no row exists.
std::string phase_of(ForwardSession& session, const Admission& admission) {
    auto row = must(load_forward_operation(session.connection, admission));
    return row ? row->phase : "none";
}

// Counts rows in any phase, completed ones included, so a refused step can be shown to have added
// nothing.
std::int64_t operation_rows(ForwardSession& session) {
    return must(forward_sql(records::query_integer(session.db(), "SELECT count(*) FROM operations")));
}

TEST(AdmissionLimits, BoundTheChangeList) {
    // Distinct paths without content, so that only the number of changes can reach a limit.
    auto removals = [](std::size_t count) {
        std::vector<ForwardChange> list;
        for (std::size_t i = 0; i < count; ++i) list.push_back(ForwardChange{"p" + std::to_string(i), {}, std::nullopt});
        return list;
    };
    // Two contents at the limit for a single file, and optionally a third of a few bytes to go
    // past the total.
    auto two_halves = [](std::size_t extra) {
        std::vector<ForwardChange> list;
        list.push_back(ForwardChange{"a", {}, content(std::string(CHANGE_CONTENT_LIMIT, 'a'))});
        list.push_back(ForwardChange{"b", {}, content(std::string(CHANGE_CONTENT_LIMIT, 'b'))});
        if (extra > 0) list.push_back(ForwardChange{"c", {}, content(std::string(extra, 'c'))});
        return list;
    };
    EXPECT_TRUE(check_forward_change_limits(removals(ADMISSION_CHANGE_LIMIT)));
    EXPECT_FALSE(check_forward_change_limits(removals(ADMISSION_CHANGE_LIMIT + 1)));
    // Twice CHANGE_CONTENT_LIMIT is accepted and one byte more is not. The loader accepts up to
    // three times that limit, which leaves room beyond what admission lets through.
    EXPECT_TRUE(check_forward_change_limits(two_halves(0)));
    EXPECT_FALSE(check_forward_change_limits(two_halves(1)));
    // Two changes are far below the count limit, so the shared path is what gets refused.
    auto repeated = removals(2);
    repeated[1].path = repeated[0].path;
    EXPECT_FALSE(check_forward_change_limits(repeated));
    EXPECT_FALSE(check_forward_change_limits(std::vector<ForwardChange>{{"a/../b", {}, std::nullopt}}));
}

// Recording compares the target with the observations in the plan and looks for leftovers of a
// transaction. On a refusal it must leave no row behind.
TEST(RecordOperation, RefusesATargetThatIsNotAsPlanned) {
    struct Case {
        std::string name;
        std::function<void(ForwardRun&)> arrange;
        std::string named = "";  // the refusal names this path (else the forward failure)
    };
    std::vector<Case> cases = {
        {"a published journal", [](ForwardRun& r) { write_file(r.state("journal.json"), "{}"); }},
        {"a transaction entry", [](ForwardRun& r) { write_file(r.state("transaction"), ""); }, "transaction"},
        {"an entry in a transaction directory",
         [](ForwardRun& r) { write_file(r.state("transaction/notes.txt"), ""); }, "transaction/notes.txt"},
        {"changed content", [](ForwardRun& r) { write_file(r.file("a.toml"), "old = 9\n"); }},
        {"changed mode", [](ForwardRun& r) { ASSERT_EQ(::chmod(r.file("a.toml").c_str(), 0600), 0); }},
        {"another file", [](ForwardRun& r) {
             // Same bytes and mode, another inode: made before the old one goes.
             write_file(r.file("a.new"), "old = 1\n");
             // The rename puts a different inode under the same name, so equal bytes and mode are
             // not enough to count as the planned file.
             ASSERT_EQ(::rename(r.file("a.new").c_str(), r.file("a.toml").c_str()), 0);
         }},
        {"a file where none was", [](ForwardRun& r) { write_file(r.file("never.txt"), ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardRun run;
        ForwardSession session = run.open();
        // The plan has to be observed before the case disturbs the target. Taken afterwards, it
        // would describe the disturbed files and recording would have nothing to refuse.
        auto planned = run.changes();
        c.arrange(run);
        auto recorded = record_forward_operation(session, run.admission, json::Value::object(), planned, false);
        ASSERT_FALSE(recorded);
        if (c.named.empty()) {
            expect_forward_failure(recorded.error());
        } else {
            EXPECT_EQ(recorded.error().kind, ProviderErrorKind::recovery_required);
            // The message opens with the full path of the entry; the space after it keeps a longer
            // path with the same beginning from matching.
            EXPECT_TRUE(recorded.error().message.starts_with(run.state(c.named) + " ")) << recorded.error().message;
        }
        EXPECT_EQ(operation_rows(session), 0);
    }
}

// With no operation open, a transaction directory holding nothing but the journal's
// staging file, and a forward journal, are no one's: a new operation removes them.
TEST(RecordOperation, RemovesWhatNoOpenOperationOwns) {
    ForwardRun run;
    ForwardSession session = run.open();
    write_file(run.state("transaction/guard"), "{");
    // op-gone has no row in this store, so its journal belongs to no open operation.
    ASSERT_TRUE(write_journal(transaction_journal(make_admission("op-gone")), run.state("")));
    must(record_forward_operation(session, run.admission, json::Value::object(), run.changes(), false));
    EXPECT_FALSE(exists(run.state("transaction")));
    EXPECT_FALSE(exists(run.state("journal.json")));
    // Recording skips the prepared phase: the row is applying as soon as the call returns.
    EXPECT_EQ(phase_of(session, run.admission), "applying");
}

// Repeating an admission is harmless in both situations: while prepared it gives the same answer
// without a second row, and once completed it gives the stored outcome.
TEST(AdmitOperation, AnswersPreparedAgainAndRecordedOutcomesUnchanged) {
    ForwardRun run;
    ForwardSession session = run.open();
    json::Value prepared = must(admit_forward_operation(session, run.admission, run.changes(), json::Value::object()));
    EXPECT_EQ(json::to_compact(prepared),
              R"({"state":"prepared","operation_id":"op-1","operation":"install","plan_digest":")" + digest_of('a') +
                  R"(","expected_target_digest":")" + digest_of('b') + R"(","configuration_changed":false})");
    EXPECT_EQ(must(forward_sql(records::query_integer(session.db(), "PRAGMA user_version"))), 2);
    EXPECT_TRUE(exists(run.state("journal.json")));
    EXPECT_EQ(read_file(run.file("a.toml")), "old = 1\n") << "preparing writes nothing to the target";
    EXPECT_EQ(must(admit_forward_operation(session, run.admission, run.changes(), json::Value::object())), prepared);
    EXPECT_EQ(operation_rows(session), 1);

    // Another operation cannot be admitted while this one is open.
    auto other = admit_forward_operation(session, make_admission("op-2"), {}, json::Value::object());
    // op-2 brings no changes at all, so it is refused because op-1 is open and not because of its
    // content.
    ASSERT_FALSE(other);
    EXPECT_EQ(operation_rows(session), 1);

    // Driven to completion, the same admission answers the recorded outcome.
    EXPECT_EQ(must(run.drive(session, run.changes())), run.outcome);
    // The changes are observed anew here, after a.toml was rewritten, and differ from the recorded
    // plan. The stored outcome is still the answer.
    EXPECT_EQ(must(admit_forward_operation(session, run.admission, run.changes(), json::Value::object())), run.outcome);
    EXPECT_FALSE(exists(run.state("transaction")));
    EXPECT_FALSE(exists(run.state("journal.json")));
    // These two files come from the closing changes, which shows that driving went through the
    // second reading as well.
    EXPECT_EQ(read_file(run.file(STATE_FILE)), "{\"state\":1}\n");
    EXPECT_EQ(read_file(run.file(LEDGER)), "{\"ledger\":1}\n");
}

// Finishing only records the closing changes. Completing must wait until another reading of the
// transaction directory has carried them into the target.
TEST(CompleteOperation, RequiresTheClosingChangesCarriedIntoTheTarget) {
    ForwardRun run;
    ForwardSession session = run.open();
    must(record_forward_operation(session, run.admission, json::Value::object(), run.changes(), false));
    // This first reading applies the planned changes; finishing is refused without it.
    must(read_transaction_directory(session, run.admission));
    must(finish_forward_operation(session, run.admission, run.closing(), run.outcome));
    auto early = complete_forward_operation(session, run.admission);
    ASSERT_FALSE(early);
    expect_forward_failure(early.error());
    // The refused completion left the phase as it was, so the operation can continue from here.
    EXPECT_EQ(phase_of(session, run.admission), "finishing");
    must(read_transaction_directory(session, run.admission));
    EXPECT_EQ(must(complete_forward_operation(session, run.admission)), run.outcome);
    EXPECT_EQ(phase_of(session, run.admission), "completed");
}

// The guards of the steps: each case brings the operation somewhere, takes one step that
// must be refused, and checks that the recorded phase stayed.
TEST(OperationSteps, RefuseOutOfTheirPhaseOrOnAChangedTarget) {
    // How far a case takes the operation before its step. Both applying and applied have the
    // recorded phase applying; applied has also been through the transaction directory and
    // therefore has a stage.
    enum class At { prepared, applying, applied, finishing, completed };
    struct Case {
        std::string name;
        At at;
        // May be null when the phase alone is the reason for the refusal.
        std::function<void(ForwardRun&)> arrange;
        std::function<Result<void>(ForwardRun&, ForwardSession&)> step;
        bool names_the_entry = false;  // refused by name rather than with the forward failure
    };
    // Drops the JSON answer of a cancellation so that it fits the common step signature. A refusal
    // still reaches the caller.
    auto cancel = [](ForwardRun& r, ForwardSession& s) -> Result<void> {
        VSS_TRY_VOID(cancel_recorded_operation(s, r.admission));
        return {};
    };
    std::vector<Case> cases = {
        {"preparing an applying operation", At::applying, nullptr,
         [](ForwardRun& r, ForwardSession& s) -> Result<void> {
             VSS_TRY_VOID(prepare_forward_operation(s, r.admission));
             return {};
         }},
        {"marking applying with an entry in the transaction directory", At::prepared,
         [](ForwardRun& r) { write_file(r.state("transaction/stray"), ""); },
         [](ForwardRun& r, ForwardSession& s) { return mark_operation_applying(s, r.admission); }, true},
        {"cancelling a prepared operation with an entry in the transaction directory", At::prepared,
         [](ForwardRun& r) { write_file(r.state("transaction/stray"), ""); }, cancel, true},
        {"cancelling an applying operation without stage while a journal exists", At::applying,
         [](ForwardRun& r) { write_file(r.state("journal.json"), "{}"); }, cancel},
        {"cancelling an applying operation with a stage", At::applied, nullptr, cancel},
        {"cancelling a finishing operation", At::finishing, nullptr, cancel},
        {"cancelling a completed operation", At::completed, nullptr, cancel},
        {"finishing with a closing change on a recorded path", At::applied, nullptr,
         [](ForwardRun& r, ForwardSession& s) {
             // The ledger change is redirected to a path that the operation already changed. Its
             // observation is taken afresh, so a stale file cannot be the cause of the refusal.
             auto closing = r.closing();
             closing[1].path = "a.toml";
             closing[1].before = r.observe("a.toml");
             return finish_forward_operation(s, r.admission, closing, r.outcome);
         }},
        {"finishing when a closing file changed", At::applied, nullptr,
         [](ForwardRun& r, ForwardSession& s) {
             // The closing changes are observed while the provider state is absent; writing the
             // file afterwards makes that observation stale.
             auto closing = r.closing();
             write_file(r.file(STATE_FILE), "{}");
             return finish_forward_operation(s, r.admission, closing, r.outcome);
         }},
        {"finishing before the changes were applied", At::applying, nullptr,
         [](ForwardRun& r, ForwardSession& s) { return finish_forward_operation(s, r.admission, r.closing(), r.outcome); }},
        {"completing with an entry in the transaction directory", At::finishing,
         [](ForwardRun& r) { write_file(r.state("transaction/stray"), ""); },
         [](ForwardRun& r, ForwardSession& s) -> Result<void> {
             VSS_TRY_VOID(complete_forward_operation(s, r.admission));
             return {};
         },
         true},
        {"completing an applying operation", At::applied, nullptr,
         [](ForwardRun& r, ForwardSession& s) -> Result<void> {
             VSS_TRY_VOID(complete_forward_operation(s, r.admission));
             return {};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardRun run;
        ForwardSession session = run.open();
        // Admission is the way to the prepared phase; the other stops begin with a direct
        // recording.
        if (c.at == At::prepared) {
            must(admit_forward_operation(session, run.admission, run.changes(), json::Value::object()));
        } else {
            must(record_forward_operation(session, run.admission, json::Value::object(), run.changes(), false));
        }
        // The stops build on each other. A completed operation, for example, has been recorded,
        // read, finished, read again and completed.
        if (c.at == At::applied || c.at == At::finishing || c.at == At::completed) {
            must(read_transaction_directory(session, run.admission));
        }
        if (c.at == At::finishing || c.at == At::completed) {
            must(finish_forward_operation(session, run.admission, run.closing(), run.outcome));
            must(read_transaction_directory(session, run.admission));
        }
        if (c.at == At::completed) must(complete_forward_operation(session, run.admission));
        // Taken before the disturbance and the step, so the comparison at the end shows that
        // neither moved the phase.
        std::string phase = phase_of(session, run.admission);
        if (c.arrange) c.arrange(run);
        auto refused = c.step(run, session);
        ASSERT_FALSE(refused);
        if (c.names_the_entry) {
            // The whole message is compared, because it tells the user which entry to remove and
            // that the same request can be run again afterwards.
            EXPECT_EQ(refused.error().message,
                      run.state("transaction/stray") + " was not staged by forward configuration operation op-1; "
                                                       "remove it, then run the same request again");
        } else {
            expect_forward_failure(refused.error());
        }
        EXPECT_EQ(phase_of(session, run.admission), phase);
    }
}

// Cancelling is possible while nothing has been written to the target, even for an id the store
// has never seen. User edits survive it, and the cancellation is recorded so that a repeated
// request gets the same answer.
TEST(CancelOperation, RecordsAndSettlesACancellation) {
    struct Case {
        std::string name;
        std::function<void(ForwardRun&, ForwardSession&)> arrange;
        // The default is the content the fixture gives a.toml, for the cases in which the user
        // does not change it.
        std::string left = "old = 1\n";  // a.toml as the user left it
    };
    auto prepare = [](ForwardRun& r, ForwardSession& s) {
        must(admit_forward_operation(s, r.admission, r.changes(), json::Value::object()));
    };
    auto record = [](ForwardRun& r, ForwardSession& s) {
        must(record_forward_operation(s, r.admission, json::Value::object(), r.changes(), false));
    };
    // The governed files of an operation that has written nothing are not compared: the
    // user may have saved them since.
    auto saved_anew = [](ForwardRun& r, const std::string& bytes) {
        // Writing beside the file and renaming over it gives a new inode, as editors often do when
        // saving. Even with the same bytes the file no longer matches its observation.
        write_file(r.file("a.toml.saving"), bytes);
        ASSERT_EQ(std::rename(r.file("a.toml.saving").c_str(), r.file("a.toml").c_str()), 0);
    };
    std::vector<Case> cases = {
        {"an id never seen", [](ForwardRun&, ForwardSession&) {}},
        {"a prepared operation", prepare},
        {"a prepared operation whose file was saved anew with the same bytes",
         [&](ForwardRun& r, ForwardSession& s) {
             prepare(r, s);
             saved_anew(r, "old = 1\n");
         }},
        {"a prepared operation whose files the user edited",
         [&](ForwardRun& r, ForwardSession& s) {
             prepare(r, s);
             saved_anew(r, "mine = 3\n");
             // The plan recorded this path as absent, so the user's new file contradicts it too;
             // the tree comparison expects the file to stay.
             write_file(r.file("never.txt"), "made since");
         },
         "mine = 3\n"},
        {"a prepared operation whose journal was not published yet",
         [&](ForwardRun& r, ForwardSession& s) {
             prepare(r, s);
             // Reproduces a stop between recording the row and publishing the journal by taking
             // the journal away again.
             ASSERT_EQ(std::remove(r.state("journal.json").c_str()), 0);
             saved_anew(r, "mine = 3\n");
         },
         "mine = 3\n"},
        {"an applying operation before its transaction directory", record},
        {"an applying operation whose file the user edited",
         [&](ForwardRun& r, ForwardSession& s) {
             record(r, s);
             saved_anew(r, "mine = 3\n");
         },
         "mine = 3\n"},
        {"an applying operation stopped after making its transaction directory",
         [&](ForwardRun& r, ForwardSession& s) {
             record(r, s);
             // The directory is empty, as it would be if the operation stopped before staging
             // anything in it.
             make_dirs(r.state("transaction"));
             saved_anew(r, "mine = 3\n");
         },
         "mine = 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardRun run;
        ForwardSession session = run.open();
        c.arrange(run, session);
        // Taken after the arrangement, so the user's edits are part of what must survive.
        const auto before = run.tree();
        json::Value answer = must(cancel_recorded_operation(session, run.admission));
        EXPECT_EQ(answer, cancelled_answer(run.admission));
        // A cancelled operation shares the phase completed with one that ran through;
        // classification below is what tells them apart.
        EXPECT_EQ(phase_of(session, run.admission), "completed");
        EXPECT_FALSE(exists(run.state("transaction")));
        EXPECT_FALSE(exists(run.state("journal.json")));
        EXPECT_EQ(read_file(run.file("a.toml")), c.left);
        auto after = run.tree();
        // Entries of the transaction directory may exist before and must be gone after, so they
        // are left out of both trees. The journal is dropped from the earlier tree only, and one
        // left behind would show up as a difference.
        std::erase_if(after, [](const auto& e) { return e.first.find("transaction") != std::string::npos; });
        auto user_before = before;
        std::erase_if(user_before, [](const auto& e) {
            return e.first.find("transaction") != std::string::npos || e.first.find("journal") != std::string::npos;
        });
        EXPECT_EQ(after, user_before);
        // Again: the same answer, nothing written.
        std::string store = read_file(run.state("forward/records.sqlite3"));
        EXPECT_EQ(must(cancel_recorded_operation(session, run.admission)), answer);
        // The database file is compared byte for byte, which also catches a rewrite that would
        // leave the same rows.
        EXPECT_EQ(read_file(run.state("forward/records.sqlite3")), store);
        auto found = must(classify_forward_request(session, run.admission));
        EXPECT_EQ(found.kind, RequestClassKind::cancelled);
        // The planned changes and their payloads are not kept once the operation is cancelled.
        EXPECT_TRUE(must(load_operation_changes(session.connection, run.admission.operation_id)).empty());
    }
}

// Leftovers may be removed only by the operation they belong to. A completed operation that is
// looked at again must not take away what another one may still need.
TEST(SettleLeftovers, LeavesWhatBelongsToAnotherOperation) {
    // A journal that names another operation stays.
    {
        ForwardRun run;
        ForwardSession session = run.open();
        EXPECT_EQ(must(run.drive(session, run.changes())), run.outcome);
        Journal foreign = transaction_journal(make_admission("op-9"));
        // Written as a valid canonical journal, so what protects it is the operation it names and
        // not a failure to read it.
        write_file(run.state("journal.json"), must(json::to_canonical(must(encode_journal(foreign)))), 0600);
        auto found = must(classify_forward_request(session, run.admission));
        EXPECT_EQ(found.kind, RequestClassKind::completed);
        EXPECT_TRUE(exists(run.state("journal.json")));
    }
    // A completed row with a stage, no journal, another operation active: the directory stays.
    {
        ForwardRun run;
        ForwardSession session = run.open();
        EXPECT_EQ(must(run.drive(session, run.changes())), run.outcome);
        auto row = *must(load_forward_operation(session.connection, run.admission));
        // An empty change list is enough to make op-2 the active operation.
        must(record_forward_operation(session, make_admission("op-2"), json::Value::object(), {}, false));
        // The directory carries no name of its owner. With op-2 active it may be the one op-2 has
        // just made.
        make_dirs(run.state("transaction"));
        // Settling is called with the row of the finished op-1, whose stage would otherwise
        // connect it with the directory.
        must(settle_operation_leftovers(session, row));
        EXPECT_TRUE(exists(run.state("transaction")));
    }
}

}  // namespace
}  // namespace vss::core::forward::operation_steps_test
