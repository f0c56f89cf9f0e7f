/*
 * Runs forward operations against real files, from the recorded row to the changed target. A run
 * makes or finds the transaction directory and records its identity as the stage, publishes
 * journal.json, and then carries the changes through staging files named by position.
 * run_transaction_directory ends after the journal, while read_transaction_directory goes on to
 * apply the changes, and many tests disturb something between the two. Running again must either
 * reach the result of an undisturbed run or refuse and leave the target alone. The ApplyChange and
 * StagedFile tests check single steps, and the last test interrupts a whole run at one
 * file-changing call after another.
 */
#include "core/forward/transaction_directory.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "core/json/reader.hpp"
#include "forward_transaction_fixture.hpp"
#include "support/fault.hpp"

namespace vss::core::forward::transaction_directory_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::read_file;
using testing::write_file;

// A row in phase applying whose changes were recorded against the target as it is.
ForwardOperation begin_applying(ForwardRun& run, ForwardSession& session) {
    // The final false records the operation as applying straight away, without the prepared phase.
    must(record_forward_operation(session, run.admission, json::Value::object(), run.changes(), false));
    return *must(load_forward_operation(session.connection, run.admission));
}

TEST(TransactionDirectory, AFirstRunStagesPublishesAndAppliesEveryChange) {
    ForwardRun run;
    ForwardSession session = run.open();
    begin_applying(run, session);
    // This single call has to do everything checked below: stage, journal and changes.
    must(read_transaction_directory(session, run.admission));

    // Loaded again because the run itself writes the stage into the row.
    auto row = must(load_forward_operation(session.connection, run.admission));
    ASSERT_TRUE(row->stage);
    struct stat st {};
    ASSERT_EQ(::stat(run.state("transaction").c_str(), &st), 0);
    EXPECT_EQ(*row->stage, identity_pair_of(st));
    // The directory stays but holds nothing: every staging file has been moved to its place or
    // removed.
    EXPECT_TRUE(sys::list_directory(run.state("transaction"))->empty());

    std::string journal = read_file(run.state("journal.json"));
    // The journal is compared as exact text, with its keys in alphabetical order and no spaces.
    // Its phase reads "prepared" although the row is already applying.
    EXPECT_EQ(journal, R"({"backup_ref":null,"operation":"install","operation_id":"op-1","phase":"prepared",)"
                       R"("plan_digest":")" + digest_of('a') + R"(","schema_version":1,"target_precondition_digest":")" +
                           digest_of('b') + "\"}");
    // Journal and changed file are both readable by their owner alone.
    EXPECT_EQ(testing::mode_of(run.state("journal.json")), 0600u);

    EXPECT_EQ(read_file(run.file("a.toml")), "new = 2\n");
    EXPECT_EQ(testing::mode_of(run.file("a.toml")), 0600u);
    EXPECT_EQ(read_file(run.file("keep/sub/deep/b.json")), "{\"b\":1}");
    EXPECT_FALSE(exists(run.file("gone.txt")));
    EXPECT_FALSE(exists(run.file("never.txt")));
}

// The refusal that names an entry of the transaction directory the operation did not stage.
void expect_stray_refusal(const ProviderError& error, const ForwardRun& run, const std::string& name) {
    // This kind is for a state the user has to clear up. The message names the full path of the
    // entry and says that the same request can be run again afterwards.
    EXPECT_EQ(error.kind, ProviderErrorKind::recovery_required);
    EXPECT_EQ(error.message, run.state("transaction/" + name) + " was not staged by forward configuration operation " +
                                 run.admission.operation_id + "; remove it, then run the same request again");
}

TEST(TransactionDirectory, RefusesWhatItDidNotLeaveBehind) {
    struct Case {
        std::string name;
        // Runs after the operation was recorded (and, with `staged`, after a first run).
        std::function<void(ForwardRun&, ForwardSession&)> arrange;
        // With true, the row already has a stage and the journal is published when arrange runs.
        // With false, the store knows of no directory yet.
        bool staged;
        // Checks that what was found is still there as it was. Cases without such a check leave it
        // null.
        std::function<void(ForwardRun&)> still;
        std::string stray;  // the entry the refusal names; none: the forward failure, or:
        std::function<std::string(const ForwardRun&)> refusal = nullptr;
    };
    std::vector<Case> cases = {
        {"an entry in an unrecorded directory",
         [](ForwardRun& r, ForwardSession&) {
             // "0" is a name the operation would use itself. With no stage in the row there is
             // nothing to show that the entry came from this operation, so it is refused.
             make_dirs(r.state("transaction"));
             write_file(r.state("transaction/0"), "x");
         },
         false, [](ForwardRun& r) { EXPECT_EQ(read_file(r.state("transaction/0")), "x"); }, "0"},
        {"an entry the staged directory was not given",
         [](ForwardRun& r, ForwardSession&) { write_file(r.state("transaction/notes"), "mine"); }, true,
         [](ForwardRun& r) { EXPECT_EQ(read_file(r.state("transaction/notes")), "mine"); }, "notes"},
        {"a staging name beyond the operation's changes",
         [](ForwardRun& r, ForwardSession&) { write_file(r.state("transaction/9"), "x"); }, true, nullptr, "9"},
        {"a staging name with a leading zero",
         [](ForwardRun& r, ForwardSession&) { write_file(r.state("transaction/01"), "x"); }, true, nullptr, "01"},
        {"the journal's staging name once the journal is published",
         [](ForwardRun& r, ForwardSession&) { write_file(r.state("transaction/guard"), "x"); }, true, nullptr,
         "guard"},
        {"another directory in place of the stage, not empty",
         [](ForwardRun& r, ForwardSession&) {
             // The real stage lives on under another name, so the directory made next at this path
             // has a different identity. It also holds an entry, which separates this case from an
             // empty replacement, which is accepted as the new stage.
             ASSERT_EQ(::rename(r.state("transaction").c_str(), r.state("old").c_str()), 0);
             write_file(r.state("transaction/left"), "x");
         },
         true, nullptr, "left"},
        {"a symbolic link",
         [](ForwardRun& r, ForwardSession&) {
             // The link's target is an empty directory, which would be usable if the link were
             // followed. The check afterwards that it is still empty shows that nothing was staged
             // through it.
             make_dirs(r.state("elsewhere"));
             testing::make_symlink("elsewhere", r.state("transaction"));
         },
         false, [](ForwardRun& r) { EXPECT_TRUE(sys::list_directory(r.state("elsewhere"))->empty()); }, "",
         [](const ForwardRun& r) {
             return r.state("transaction") +
                    " is not a directory forward configuration made; remove it, then run the same request again";
         }},
        {"a journal of another scope",
         [](ForwardRun& r, ForwardSession&) {
             std::string text = read_file(r.state("journal.json"));
             // The text ends in a closing brace, so inserting just before the last character adds
             // a member and keeps the JSON valid.
             text.insert(text.size() - 1, ",\"target_scope\":\"project\"");
             ::unlink(r.state("journal.json").c_str());
             // Written with mode 0600 like the real journal, so the added member is the one thing
             // to object to.
             write_file(r.state("journal.json"), text, 0600);
         },
         true, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardRun run;
        ForwardSession session = run.open();
        begin_applying(run, session);
        if (c.staged) {
            // A first run that stops after the stage and the journal: no changes yet.
            auto row = must(load_forward_operation(session.connection, run.admission));
            must(run_transaction_directory(session, *row));
        }
        c.arrange(run, session);
        auto replayed = read_transaction_directory(session, run.admission);
        ASSERT_FALSE(replayed);
        // An empty name means that no entry is to blame. The case then expects its own text, or
        // the general failure if it has none.
        if (c.stray.empty()) {
            expect_refusal(replayed.error(), c.refusal ? c.refusal(run) : "");
        } else {
            expect_stray_refusal(replayed.error(), run, c.stray);
        }
        // Checked in every case: the directory and the journal are examined before the first
        // change is carried, so a refusal leaves the target file at its old content.
        EXPECT_EQ(read_file(run.file("a.toml")), "old = 1\n");
        if (c.still) c.still(run);
    }
}

// The journal is the program's own record of what the store records too. One the user
// removed while the operation applied is published again from its row, whatever of the
// operation had landed.
TEST(TransactionDirectory, AJournalGoneIsPublishedAgainForAnOperationThatApplies) {
    ForwardRun run;
    ForwardSession session = run.open();
    begin_applying(run, session);
    {
        // Stopped before the third change: the first two have landed.
        testing::ScopedFaultHook hook(
            [&](std::string_view op, std::string_view path) { return op == "unlink" && path == run.file("gone.txt") ? EIO : 0; });
        // The run must report the failed unlink and not go on as if gone.txt had been removed.
        ASSERT_FALSE(read_transaction_directory(session, run.admission));
    }
    // Confirms that the interruption came late enough for a change to have landed. Otherwise the
    // replay below would be an ordinary first run.
    ASSERT_EQ(read_file(run.file("a.toml")), "new = 2\n");
    // Kept so that the journal published again can be compared byte for byte.
    const std::string journal = read_file(run.state("journal.json"));
    ASSERT_EQ(::unlink(run.state("journal.json").c_str()), 0);
    // The hook went away with its scope, so this run can carry the removal that failed before.
    must(read_transaction_directory(session, run.admission));
    EXPECT_EQ(read_file(run.state("journal.json")), journal);
    EXPECT_EQ(read_file(run.file("keep/sub/deep/b.json")), "{\"b\":1}");
    EXPECT_FALSE(exists(run.file("gone.txt")));
}

// A prepared operation has changed nothing, so before its journal is published again every
// path must still be as recorded.
TEST(TransactionDirectory, APreparedOperationsJournalIsPublishedAgainOnlyOverAnUnchangedTarget) {
    ForwardRun run;
    ForwardSession session = run.open();
    // The final true records the operation as prepared, and that phase makes the check of the
    // target strict.
    must(record_forward_operation(session, run.admission, json::Value::object(), run.changes(), true));
    auto row = must(load_forward_operation(session.connection, run.admission));
    // Publishes the journal without applying anything, so removing it next leaves a prepared row
    // with a stage and no journal.
    must(run_transaction_directory(session, *row));
    ASSERT_EQ(::unlink(run.state("journal.json").c_str()), 0);
    // A path of the operation now differs from what was recorded.
    write_file(run.file("never.txt"), "x");
    // The row loaded earlier has no stage, since the first run recorded it afterwards.
    row = must(load_forward_operation(session.connection, run.admission));
    auto rerun = run_transaction_directory(session, *row);
    ASSERT_FALSE(rerun);
    expect_forward_failure(rerun.error());
    // The target has to be checked before the journal is written. In the other order a refused run
    // would still leave a journal behind.
    EXPECT_FALSE(exists(run.state("journal.json")));
    EXPECT_EQ(read_file(run.file("a.toml")), "old = 1\n");
}

// The stage directory taken away from its name, still linked elsewhere so that whatever
// is made at the name next cannot be given its inode number again.
void move_stage_away(ForwardRun& r) {
    ASSERT_EQ(::rename(r.state("transaction").c_str(), r.tmp.join("gone-stage").c_str()), 0);
}

// A stage directory that is gone, or an empty one in its place, is made the stage again:
// its identity is recorded, and the operation goes on through it.
TEST(TransactionDirectory, AStageGoneIsMadeAgain) {
    struct Case {
        std::string name;
        std::function<void(ForwardRun&)> arrange;
        std::size_t landed;  // changes carried before the interruption
    };
    const std::vector<Case> cases = {
        {"removed before any change", move_stage_away, 0},
        {"removed after the changes", move_stage_away, 1},
        {"an empty directory in its place",
         [](ForwardRun& r) {
             // The old directory is kept under another name, so the empty one cannot receive the
             // same identity and pass for the original stage.
             ASSERT_EQ(::rename(r.state("transaction").c_str(), r.state("old").c_str()), 0);
             make_dirs(r.state("transaction"));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardRun run;
        ForwardSession session = run.open();
        begin_applying(run, session);
        auto row = must(load_forward_operation(session.connection, run.admission));
        // Ends after the stage and the journal, so in the cases with 0 no change has been carried
        // yet.
        must(run_transaction_directory(session, *row));
        // Any count above zero lets a full run finish, so the replay finds the target already in
        // its new state.
        if (c.landed > 0) must(read_transaction_directory(session, run.admission));
        // Read after the runs above, since the first of them records the stage.
        const IdentityPair first = *must(load_forward_operation(session.connection, run.admission))->stage;
        // Held open, the directory removed keeps its inode, so the one made again cannot
        // be given the same number by the file system.
        const int kept = ::open(run.state("transaction").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(kept, 0);
        c.arrange(run);
        must(read_transaction_directory(session, run.admission));
        ::close(kept);
        struct stat st {};
        ASSERT_EQ(::stat(run.state("transaction").c_str(), &st), 0);
        // The replay must replace the recorded stage. The new value has to match the directory now
        // on disk and differ from the first one.
        const IdentityPair again = *must(load_forward_operation(session.connection, run.admission))->stage;
        EXPECT_EQ(again, identity_pair_of(st));
        EXPECT_NE(again, first);
        // Holds for changes carried now and for those that had landed earlier, which must not
        // count as a conflict.
        EXPECT_EQ(read_file(run.file("a.toml")), "new = 2\n");
    }
}

// A write that was cut short leaves the start of the content behind. For "0123456789" a leftover
// "01234" can be completed, while "01x34" or an extra byte cannot come from such a write and is
// refused.
TEST(StagedFile, AcceptsOnlyAPrefixOfTheNewContent) {
    struct Case {
        std::string name;
        // Leaves something at the staging path before the write. Doing nothing is the ordinary
        // case.
        std::function<void(const std::string&)> leave;
        bool accepted;
        // The refusal's text, naming the staging file (none: the forward failure).
        std::function<std::string(const std::string&)> refusal = nullptr;
    };
    const std::string bytes = "0123456789";
    std::vector<Case> cases = {
        {"nothing", [](const std::string&) {}, true},
        {"the first half", [](const std::string& p) { write_file(p, "01234", 0600); }, true},
        {"all of it", [&](const std::string& p) { write_file(p, bytes, 0600); }, true},
        {"one wrong byte", [](const std::string& p) { write_file(p, "01x34", 0600); }, false},
        {"more than the content", [&](const std::string& p) { write_file(p, bytes + "x", 0600); }, false},
        {"two links",
         [](const std::string& p) {
             // "01" would be an acceptable beginning, so the second link is the one reason for the
             // refusal.
             write_file(p, "01", 0600);
             ASSERT_EQ(::link(p.c_str(), (p + "-link").c_str()), 0);
         },
         false, [](const std::string& p) { return hard_links_text(p, 2); }},
        {"a symbolic link", [](const std::string& p) { testing::make_symlink("/dev/null", p); }, false,
         [](const std::string& p) { return not_regular_text(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        make_dirs(tmp.join("t"));
        std::string staged = tmp.join("t/0");
        c.leave(staged);
        // Taken after the leftover is in place, so the comparison shows that a refused file is
        // neither completed nor removed.
        auto before = testing::snapshot_tree(tmp.path());
        sys::UniqueFd dir = must(forward_sys(sys::open(tmp.join("t"), O_RDONLY | O_DIRECTORY)));
        // Asks for mode 0640 while the leftovers have 0600. An accepted leftover therefore needs
        // its mode corrected too, even when all its bytes are already there.
        auto written = write_staged_file(dir.get(), tmp.join("t"), "0", content(bytes, 0640));
        ASSERT_EQ(written.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(read_file(staged), bytes);
            EXPECT_EQ(testing::mode_of(staged), 0640u);
        } else {
            expect_refusal(written.error(), c.refusal ? c.refusal(staged) : "");
            EXPECT_EQ(testing::snapshot_tree(tmp.path()), before) << "left as it is";
        }
    }
}

TEST(ApplyChange, SkipsAChangeAlreadyInItsNewState) {
    ForwardRun run;
    // The file already has the wanted content and mode, as after a run that was interrupted once
    // this change had landed.
    write_file(run.file("done.toml"), "new", 0600);
    ForwardChange change{"done.toml", run.observe("done.toml"), content("new", 0600)};
    // Without this line the recorded state before the change would equal the state after it. With
    // another digest the file matches only the wanted state, and that has to be enough.
    change.before.file->digest = digest_of('0');  // what was there before the interruption
    struct stat before {};
    ASSERT_EQ(::stat(run.file("done.toml").c_str(), &before), 0);
    make_dirs(run.tmp.join("transaction"));
    sys::UniqueFd base(run.dir_fd());
    sys::UniqueFd transaction = must(forward_sys(sys::open(run.tmp.join("transaction"), O_RDONLY | O_DIRECTORY)));
    int changing_calls = 0;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
            // The comparison yields 0 or 1, so each call that would alter files adds one.
            changing_calls += op == "rename" || op == "write" || op == "unlink" || op == "mkdir";
            return 0;
        });
        must(apply_change(BaseDir{base.get(), run.path}, transaction.get(), run.tmp.join("transaction"), "0", change));
        // A removal of a file that is not there counts as done in the same way.
        must(apply_change(BaseDir{base.get(), run.path}, transaction.get(), run.tmp.join("transaction"), "1", ForwardChange{"absent", {}, std::nullopt}));
    }
    EXPECT_EQ(changing_calls, 0);
    struct stat after {};
    ASSERT_EQ(::stat(run.file("done.toml").c_str(), &after), 0);
    // Replacing the file by a rename would have given it the staging file's inode, even with equal
    // content.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// The change's directory made anew with the same content between runs: written in the new
// directory. Put back as a link to such a copy: refused, and nothing is written through it.
TEST(ApplyChange, WritesInADirectoryMadeAnewButNeverThroughALink) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a directory");
        ForwardRun run;
        // Observed while the original directory is still in place, so the change records that
        // directory's identity.
        ForwardChange change{"keep/c.json", run.observe("keep/c.json"), content("{\"c\":1}")};
        // The copy is made before the original is removed, so both exist for a moment and cannot
        // share an identity.
        testing::copy_tree(run.file("keep"), run.file("copy"));
        testing::remove_tree(run.file("keep"));
        if (link) {
            testing::make_symlink("copy", run.file("keep"));
        } else {
            // A rename keeps the identity, so keep is now a different directory with the same
            // content.
            ASSERT_EQ(std::rename(run.file("copy").c_str(), run.file("keep").c_str()), 0);
        }
        make_dirs(run.tmp.join("transaction"));
        sys::UniqueFd base(run.dir_fd());
        sys::UniqueFd transaction = must(forward_sys(sys::open(run.tmp.join("transaction"), O_RDONLY | O_DIRECTORY)));
        auto applied = apply_change(BaseDir{base.get(), run.path}, transaction.get(), run.tmp.join("transaction"), "0", change);
        if (link) {
            ASSERT_FALSE(applied);
            expect_refusal(applied.error(), not_directory_text(run.file("keep")));
            // The file behind the link keeps its old text, so nothing was written through it.
            EXPECT_EQ(read_file(run.file("copy/c.json")), "{}");
        } else {
            ASSERT_TRUE(applied) << applied.error().message;
            EXPECT_EQ(read_file(run.file("keep/c.json")), "{\"c\":1}");
        }
        // True of both outcomes: a staging file that was used has been renamed into place, and a
        // refusal leaves none behind.
        EXPECT_FALSE(exists(run.tmp.join("transaction/0")));
    }
}

TEST(ApplyChange, RefusesAFileChangedBeforeTheRename) {
    ForwardRun run;
    // Recorded while a.toml still has its first content, which the other writer then changes
    // during the staging.
    ForwardChange change{"a.toml", run.observe("a.toml"), content("new")};
    make_dirs(run.tmp.join("transaction"));
    sys::UniqueFd base(run.dir_fd());
    sys::UniqueFd transaction = must(forward_sys(sys::open(run.tmp.join("transaction"), O_RDONLY | O_DIRECTORY)));
    // The file is still as recorded when the staging begins, so a check made before it would pass.
    // It takes another check between the staged write and the rename to notice the new line.
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        // Another writer, while the staging file is being written.
        if (op == "write" && path == run.tmp.join("transaction/0")) std::ofstream(run.file("a.toml"), std::ios::app) << "more\n";
        return 0;
    });
    auto applied = apply_change(BaseDir{base.get(), run.path}, transaction.get(), run.tmp.join("transaction"), "0", change);
    ASSERT_FALSE(applied);
    expect_forward_failure(applied.error());
    // The other writer's line survives. Had the rename gone ahead, it would have been lost under
    // the new content.
    EXPECT_EQ(read_file(run.file("a.toml")), "old = 1\nmore\n");
}

TEST(ApplyChange, RefusesATargetFileThatIsNeitherBeforeNorAfter) {
    ForwardRun run;
    // Recorded from "old = 1" and meant to become "new". The file then holds "third", which is
    // neither, so applying cannot tell whose content it would overwrite.
    ForwardChange change{"a.toml", run.observe("a.toml"), content("new")};
    write_file(run.file("a.toml"), "third");
    make_dirs(run.tmp.join("transaction"));
    sys::UniqueFd base(run.dir_fd());
    sys::UniqueFd transaction = must(forward_sys(sys::open(run.tmp.join("transaction"), O_RDONLY | O_DIRECTORY)));
    EXPECT_FALSE(apply_change(BaseDir{base.get(), run.path}, transaction.get(), run.tmp.join("transaction"), "0", change));
    EXPECT_EQ(read_file(run.file("a.toml")), "third");
    // The refusal leaves no staging file in the transaction directory.
    EXPECT_FALSE(exists(run.tmp.join("transaction/0")));
}

TEST(TransactionDirectory, AnOperationWithoutChangesPublishesItsJournal) {
    ForwardRun run;
    ForwardSession session = run.open();
    // With an empty list there is nothing to stage, but the directory and the journal are still
    // expected.
    must(record_forward_operation(session, run.admission, json::Value::object(), {}, false));
    must(read_transaction_directory(session, run.admission));
    EXPECT_TRUE(exists(run.state("journal.json")));
    EXPECT_TRUE(exists(run.state("transaction")));
}

// A file-changing system call: what an interruption can stop before.
bool changes_files(std::string_view op) {
    // Calls that just look, such as stat, are left out, so every number counted by the replay test
    // is a point where the state on disk may differ.
    return op == "mkdir" || op == "rename" || op == "unlink" || op == "fsync" || op == "write" || op == "ftruncate" ||
           op == "fchmod";
}

#ifdef __SANITIZE_ADDRESS__
// Under AddressSanitizer every tenth stop is tried, beginning with the first, because each stop
// costs an interrupted run and a resumed one.
constexpr int STOP_STRIDE = 10;
#else
constexpr int STOP_STRIDE = 1;
#endif

TEST(ForwardReplay, AnInterruptionAtAnyStepConvergesOnTheSameResult) {
    // An undisturbed run gives both the expected tree and the number of calls at which the loop
    // below can stop.
    ForwardRun reference;
    int steps = 0;
    {
        ForwardSession session = reference.open();
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
            steps += changes_files(op);
            return 0;
        });
        EXPECT_EQ(must(reference.drive(session, reference.changes())), reference.outcome);
    }
    const auto expected = reference.tree();
    // A finished run clears away its transaction directory and its journal. Comparing whole trees
    // later therefore also catches leftovers of a resumed run.
    EXPECT_FALSE(expected.contains(std::string(STATE_DIR) + "/transaction"));
    EXPECT_FALSE(expected.contains(std::string(STATE_DIR) + "/journal.json"));
    // Guards the loop below: if the hook had counted nothing, no stop would be tried and the test
    // would pass without checking anything.
    ASSERT_GT(steps, 10);

    for (int stop = 1; stop <= steps; stop += STOP_STRIDE) {
        SCOPED_TRACE("stopped before file-changing call " + std::to_string(stop));
        ForwardRun run;
        {
            ForwardSession session = run.open();
            // Planned before the hook is set, from a target nothing has touched yet.
            const auto planned = run.changes();
            int seen = 0;
            // From the stop on, nothing reaches the disk any more, as if the process had ended.
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
                // The counter moves for file-changing calls alone. With stop 3 the first two go
                // through, and the third and all later ones fail with EIO.
                return changes_files(op) && ++seen >= stop ? EIO : 0;
            });
            (void)run.drive(session, planned);
            // Closed while the hook is still in force, so closing cannot complete through those
            // calls what the stop cut short.
            session.close();
        }
        ForwardSession session = run.open();
        // The changes are observed afresh, on a target the first run may have left half changed.
        // The request must still be taken up as the same operation and end in the same outcome.
        auto resumed = run.drive(session, run.changes());
        ASSERT_TRUE(resumed) << resumed.error().display() << " " << resumed.error().source.value_or("");
        EXPECT_EQ(*resumed, run.outcome);
        // Compares the whole tree with the undisturbed one, so a missing change, a wrong mode or a
        // forgotten staging file would show here if the tree records it.
        EXPECT_EQ(run.tree(), expected);
        auto row = must(load_forward_operation(session.connection, run.admission));
        ASSERT_TRUE(row);
        // The files agree by now; the store must agree as well, with the phase closed and the
        // recorded changes cleared.
        EXPECT_EQ(row->phase, "completed");
        EXPECT_TRUE(must(load_operation_changes(session.connection, run.admission.operation_id)).empty());
    }
}

}  // namespace
}  // namespace vss::core::forward::transaction_directory_test
