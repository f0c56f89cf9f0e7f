/*
 * Tests how a planned software operation is bound to the state of a prefix and recorded as its one
 * active operation. A digest of the prefix is taken as at planning time, the metadata lock is
 * taken, and admit_software_operation compares the prefix with that digest before it writes a row.
 * The tests then read the rows back with operation_rows, since a refusal or a crash must leave
 * either nothing new or one whole row. The scope digests decide which later changes count as the
 * operation's own, and the last test covers the checks that run before a store exists.
 */
#include "core/software/operation_admission.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/records/software_store.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/stage_digest.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/fault.hpp"

namespace vss::core::software::operation_admission_test {
namespace {

const std::string PLAN_DIGEST = "sha256:" + std::string(64, 'c');

const std::array<PlatformArtifact, 2> ROWS = {
    PlatformArtifact{"linux/arm64", "u1", "sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd", "",
                     1, ArchiveKind::executable},
    PlatformArtifact{"linux/x86_64", "u2", "sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "",
                     1, ArchiveKind::executable},
};
// Initialised from ROWS, which therefore has to stand above it: within one source file such
// objects are set up in the order of their definitions.
const SoftwareRelease RELEASE{"1.0.52", "vesk", ROWS, std::nullopt};

SoftwareRequest request_of(std::string id = "operation_1", IntentKind kind = IntentKind::install) {
    return SoftwareRequest{{std::move(id), PLAN_DIGEST}, "vesk", "1.0.52", kind};
}

// Plays the part of planning. The result is what admission later receives as the expected state,
// so where a test calls this decides which changes admission can notice. On failure it records the
// error and returns an empty text.
std::string planned_digest(const std::string& prefix) {
    auto observed = observe_software_prefix(prefix, SOFTWARE_CONTROL_NAME);
    EXPECT_TRUE(observed) << observed.error().display();
    return observed ? observed->digest : std::string();
}

// Every failure is turned into a row of text, so that a comparison with the expected rows prints
// the cause. A store that was never made and a table without rows both give an empty list.
std::vector<std::string> operation_rows(const std::string& prefix) {
    auto fd = open_prefix_directory(prefix);
    if (!fd) return {"no prefix"};
    auto store = open_software_records(fd->get(), false);
    if (!store) return {"store refused: " + store.error().display() + " / " + store.error().source.value_or("")};
    if (!*store) return {};
    // One text per operation, sorted by id: "operation_1 1" while it is active, "operation_0 -"
    // once active is NULL.
    auto texts = records::query_texts((*store)->db(), "SELECT id||' '||ifnull(active,'-') FROM operations ORDER BY id");
    return texts ? *texts : std::vector<std::string>{"query failed"};
}

// The scope digest of an operation on `prefix`; `allocated`: one that made the prefix from
// a stage.
std::string scope_digest(const PrefixFixture& prefix, const std::vector<std::string>& excluded, bool bin_was_absent,
                         bool allocated = false) {
    // A minimal intent: control, bin_was_absent and, for an allocated prefix, the allocation are
    // filled in, and the rest keeps its defaults. An empty list of excluded names gives the digest
    // of the whole prefix.
    Intent scope;
    scope.control = std::string(SOFTWARE_CONTROL_NAME);
    scope.bin_was_absent = bin_was_absent;
    if (allocated) scope.allocation = PrefixAllocation{{1, 2}, "prefix", "stage"};
    auto digest = software_scope_digest(prefix.get(), prefix.path, scope, excluded);
    EXPECT_TRUE(digest) << digest.error().display();
    return digest ? *digest : std::string();
}

TEST(OperationScope, NamesEntryPointAndWhatTheDigestsCover) {
    Intent intent;
    intent.intent = request_of();
    // These four names are everything the operation may change: the version's tree and the three
    // files of its exposure. bin itself is not among them, which matters for the "bin replaced"
    // row below.
    EXPECT_EQ(software_scope_names(intent),
              (std::vector<std::string>{"1.0.52", "bin/vesk", "bin/.vesk.version", "bin/.vesk.manifest.json"}));
    EXPECT_EQ(release_entry_point(RELEASE), "");
    const std::array<PlatformArtifact, 1> other = {
        PlatformArtifact{"macos/arm64", "u", "sha256:x", "inner/vesk", 1, ArchiveKind::zip}};
    // The entry point comes from the artifact rows, here "inner/vesk". Without rows, or where a
    // DeliveredBy is given in spite of rows, the answer is the release's own "vesk".
    EXPECT_EQ(release_entry_point(SoftwareRelease{"1", "vesk", other, std::nullopt}), "inner/vesk");
    EXPECT_EQ(release_entry_point(SoftwareRelease{"1", "vesk", {}, std::nullopt}), "vesk");
    EXPECT_EQ(release_entry_point(SoftwareRelease{"1", "vesk", ROWS, DeliveredBy{"a store", "x"}}), "vesk");

    // Each change of the prefix against the two digests: the whole prefix, and the
    // prefix without the operation's own names.
    struct Case {
        std::string what;
        bool bin_present;
        std::function<void(const PrefixFixture&)> change;
        // A change to the operation's own names gives true and false, a change to anything else
        // that counts gives true and true, and what neither digest looks at gives false twice.
        // False followed by true cannot be expected, since leaving names out narrows what the
        // digest sees.
        bool changes_initial;
        bool changes_outside;
        bool allocated = false;  // the operation made the prefix from a stage
    };
    const std::vector<std::string> names = software_scope_names(intent);
    // The first row rests on bin_was_absent: where bin did not exist at the start, an empty one
    // counts the same as none, so an operation that got as far as making it can still be matched
    // to its digests.
    const std::vector<Case> cases = {
        {"an empty bin made where there was none", false, [](const PrefixFixture& p) { testing::make_dirs(p.path + "/bin"); },
         false, false},
        {"bin replaced", true,
         [](const PrefixFixture& p) {
             // Made before the old one goes, so it cannot reuse its inode.
             testing::make_dirs(p.path + "/bin.new");
             // rmdir succeeds because the fixture's bin is empty. The new bin is just as empty, so
             // it is the directory's identity that alters both digests.
             ASSERT_EQ(::rmdir((p.path + "/bin").c_str()), 0);
             ASSERT_EQ(::rename((p.path + "/bin.new").c_str(), (p.path + "/bin").c_str()), 0);
         },
         true, true},
        {"the exposed command written", true,
         [](const PrefixFixture& p) { testing::write_file(p.path + "/bin/vesk", "x"); }, true, false},
        {"a neighbour of the command", true,
         [](const PrefixFixture& p) { testing::write_file(p.path + "/bin/vesk.old", "x"); }, true, true},
        {"inside the version tree", true,
         [](const PrefixFixture& p) { testing::write_file(p.path + "/1.0.52/deep/file", "y"); }, true, false},
        {"another version", true, [](const PrefixFixture& p) { testing::make_dirs(p.path + "/1.0.49"); }, true, true},
        {"the control directory", true,
         [](const PrefixFixture& p) { testing::write_file(p.path + "/.vesk-setup-system/x", "z"); }, false, false},
        {"the metadata directory", true,
         [](const PrefixFixture& p) { testing::make_dirs(p.path + "/.quarn-software"); }, false, false},
        // Who may write a directory is no part of what an operation leaves alone: a run
        // that failed on a directory it could not write is finished once it can.
        {"the prefix's own mode", true, [](const PrefixFixture& p) { ::chmod(p.path.c_str(), 0750); }, false, false},
        {"bin's mode", true, [](const PrefixFixture& p) { ::chmod((p.path + "/bin").c_str(), 0555); }, false, false},
        // An operation that made the prefix sets its mode once the stage has the prefix's
        // name; nothing else of it goes unseen.
        {"the mode of a prefix the operation made", true,
         [](const PrefixFixture& p) { ::chmod(p.path.c_str(), 0750); }, false, false, true},
        {"a neighbour in a prefix the operation made", true,
         [](const PrefixFixture& p) { testing::write_file(p.path + "/bin/vesk.old", "x"); }, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrefixFixture prefix;
        testing::make_dirs(prefix.path + "/1.0.52/deep");
        testing::make_dirs(prefix.path + "/.vesk-setup-system");
        if (c.bin_present) testing::make_dirs(prefix.path + "/bin");
        // The mode is set before the first digests are taken, so that they describe the prefix as
        // it is in the stage; the row that sets 0750 then changes it afterwards.
        if (c.allocated) ::chmod(prefix.path.c_str(), PREFIX_STAGE_MODE);
        const bool absent = !c.bin_present;
        const std::string initial = scope_digest(prefix, {}, absent, c.allocated);
        const std::string outside = scope_digest(prefix, names, absent, c.allocated);
        // The set-up holds 1.0.52/deep, which one digest covers and the other leaves out. Equal
        // values would mean that the excluded names had no effect, and the table would prove
        // nothing.
        EXPECT_NE(initial, outside);
        // In the stage, where such an operation is admitted, its digests are a prefix's.
        if (c.allocated) {
            EXPECT_EQ(initial, scope_digest(prefix, {}, absent));
        }
        c.change(prefix);
        // Each digest is computed again with the same arguments as before the change, so a
        // difference can come from the disk alone.
        EXPECT_EQ(scope_digest(prefix, {}, absent, c.allocated) != initial, c.changes_initial);
        EXPECT_EQ(scope_digest(prefix, names, absent, c.allocated) != outside, c.changes_outside);
    }
}

// The scope digests walk from the prefix's descriptor, yet name an entry no record can hold
// by its full path, in bin/ as at the top, as the prefix's observation does.
TEST(OperationScope, NamesAnEntryWhoseNameIsNotUtf8ByItsFullPath) {
    for (const std::string place : {"", "bin/"}) {
        SCOPED_TRACE("in " + (place.empty() ? std::string("the prefix") : place));
        PrefixFixture prefix;
        // The byte 0xE9 opens a three-byte sequence in UTF-8, but the name ends right after it, so
        // the name is invalid. The message has to show it as the four characters \xe9 to remain
        // printable itself.
        testing::write_file(prefix.path + "/" + place + "caf\xe9", "mine\n");
        Intent scope;
        scope.control = std::string(SOFTWARE_CONTROL_NAME);
        auto digest = software_scope_digest(prefix.get(), prefix.path, scope, {});
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().message, prefix.path + "/" + place +
                                              "caf\\xe9 has a name that is not UTF-8, which this program cannot "
                                              "record; rename it or move it elsewhere, then run this again");
    }
}

TEST(OperationAdmission, AdmitsOneActiveOperationBoundToThePrefix) {
    PrefixFixture prefix;
    testing::make_dirs(prefix.path + "/1.0.49");
    // Taken before the lock, as a plan would be. Taking the lock creates the metadata directory in
    // the prefix, and the admission below still succeeds, so that directory must not count towards
    // the digest.
    const std::string expected = planned_digest(prefix.path);
    auto held = open_software_metadata(prefix.path);
    ASSERT_TRUE(held) << held.error().display();
    auto intent = admit_software_operation(*held, request_of(), RELEASE, expected, std::nullopt);
    ASSERT_TRUE(intent) << intent.error().display();
    EXPECT_EQ(intent->intent, request_of());
    EXPECT_EQ(intent->member, "vesk");
    EXPECT_EQ(intent->control, ".vesk-setup-system");
    EXPECT_TRUE(intent->bin_was_absent);
    EXPECT_EQ(intent->root_identity, *read_fd_identity(prefix.get()));
    // Both digests are computed again after the admission has written its row. They match the
    // recorded ones, so the act of recording does not look like a change to the prefix.
    EXPECT_EQ(intent->initial_digest, scope_digest(prefix, {}, true));
    EXPECT_EQ(intent->outside_digest, scope_digest(prefix, software_scope_names(*intent), true));
    EXPECT_FALSE(intent->allocation);

    // Read back through the binding, the operation has to equal the returned intent in full,
    // because a later run has just this record to continue from.
    auto loaded = load_software_operation(prefix.get(), request_of().binding);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->intent, *intent);
    EXPECT_TRUE(check_active_operation(prefix.get(), request_of().binding));
    // The check works both ways: the right binding passes, and expecting no operation is refused
    // while one is active.
    expect_refused(check_active_operation(prefix.get(), std::nullopt));
    // The prefix now takes no other plan.
    auto second = admit_software_operation(*held, request_of("operation_2"), RELEASE, expected, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "a software operation is pending under " + prefix.path +
                                          ": software_install of vesk 1.0.52 (operation_id operation_1); apply its "
                                          "plan again to finish it (or, where that plan file is lost, a plan of "
                                          "the same operation and version made again with --operation-id "
                                          "operation_1); a new plan cannot recover or replace its "
                                          "recorded operation");
    // The refused second admission has added no row and left the first one active.
    EXPECT_EQ(operation_rows(prefix.path), std::vector<std::string>{"operation_1 1"});
}

TEST(OperationAdmission, RefusalsRecordNothing) {
    struct Case {
        std::string what;
        // plant runs before the digest is taken, so what it leaves is part of the expected state;
        // after runs once the digest is fixed and makes the prefix differ from it. An empty
        // function skips the step.
        std::function<void(const PrefixFixture&)> plant;  // before planning
        std::function<void(const PrefixFixture&)> after;  // between planning and admission
        SoftwareRequest request;
        std::optional<std::string> message;  // none: the inconsistency error
        std::vector<std::string> rows;       // left in the store
    };
    auto put = [](SoftwareRecordKind kind, std::string command) {
        // Kind and command are captured by value, because the returned lambda is run long after
        // the call to put has ended.
        return [kind, command](const PrefixFixture& p) {
            ASSERT_TRUE(put_software_record(p.get(), SoftwareRecordKey{kind, command, "1.0.49"}, "{}"));
        };
    };
    const std::vector<Case> cases = {
        {"prefix changed since planning", nullptr, [](const PrefixFixture& p) { testing::make_dirs(p.path + "/bin"); },
         request_of(), "the software prefix changed before operation admission", {}},
        {"a request for another version", nullptr, nullptr,
         SoftwareRequest{{"operation_1", PLAN_DIGEST}, "vesk", "1.0.49", IntentKind::install}, std::nullopt, {}},
        {"a request for another command", nullptr, nullptr,
         SoftwareRequest{{"operation_1", PLAN_DIGEST}, "other", "1.0.52", IntentKind::install}, std::nullopt, {}},
        {"an operation id with a control character", nullptr, nullptr, request_of("op\x01"), std::nullopt, {}},
        {"a switch record of another command", put(SoftwareRecordKind::switch_record, "other"), nullptr, request_of(),
         std::string(OPERATION_PENDING_MESSAGE), {}},
        {"an installation left", put(SoftwareRecordKind::installation, "vesk"), nullptr, request_of(),
         std::string(OPERATION_PENDING_MESSAGE), {}},
        {"an active operation",
         [](const PrefixFixture& p) {
             // The lock ends with this lambda, so the loop can take it again. The admitted row
             // stays active in the store, and it is the row, not the lock, that blocks the next
             // admission.
             auto held = open_software_metadata(p.path);
             ASSERT_TRUE(held);
             ASSERT_TRUE(admit_software_operation(*held, request_of("operation_0", IntentKind::update), RELEASE,
                                                  planned_digest(p.path), std::nullopt));
         },
         nullptr, request_of(),
         "a software operation is pending under {p}: software_update of vesk 1.0.52 (operation_id operation_0); "
         "apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id operation_0), or apply it with --cancel to end it where it has changed nothing; a "
         "new plan cannot recover or replace its recorded operation",
         {"operation_0 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrefixFixture prefix;
        if (c.plant) c.plant(prefix);
        const std::string expected = planned_digest(prefix.path);
        if (c.after) c.after(prefix);
        auto held = open_software_metadata(prefix.path);
        // The lock is granted in every case, even where the prefix has changed, so each refusal
        // comes from the admission itself.
        ASSERT_TRUE(held);
        auto admitted = admit_software_operation(*held, c.request, RELEASE, expected, std::nullopt);
        ASSERT_FALSE(admitted);
        if (c.message) {
            std::string message = *c.message;
            // The prefix is a temporary directory whose path is not known when the table is
            // written. The three characters "{p}" stand in for it and are replaced here.
            if (const std::size_t at = message.find("{p}"); at != std::string::npos) message.replace(at, 3, prefix.path);
            EXPECT_EQ(admitted.error().message, message);
        } else {
            expect_inconsistency(admitted.error(), false);
        }
        // Checked after the refusal. Where a record was planted a store exists but holds no
        // operation, and with an active operation its one earlier row must remain unchanged.
        EXPECT_EQ(operation_rows(prefix.path), c.rows);
    }
}

TEST(OperationAdmission, StoreOfReceiptsAndFinishedRowsAdmits) {
    PrefixFixture prefix;
    // A receipt is a lasting record of an installed version, so it must not block an admission as
    // the switch and installation records do in the test above.
    ASSERT_TRUE(put_software_record(prefix.get(), SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", "1.0.49"}, "{}"));
    {
        // This hold has to end with the block: a second taking within the same process would be
        // refused while the first one lives.
        auto held = open_software_metadata(prefix.path);
        ASSERT_TRUE(held);
        auto first = admit_software_operation(*held, request_of("operation_0", IntentKind::remove), RELEASE,
                                              planned_digest(prefix.path), std::nullopt);
        ASSERT_TRUE(first);
        // Completion keeps the row and clears its active mark, so it is listed as "operation_0 -"
        // and no longer stands in the way.
        ASSERT_TRUE(complete_software_operation(prefix.get(), first->intent.binding, std::nullopt, OutcomeRemoved{false}));
    }
    auto held = open_software_metadata(prefix.path);
    ASSERT_TRUE(held);
    // The digest is taken anew, since this admission starts from the prefix as the finished
    // operation left it.
    EXPECT_TRUE(admit_software_operation(*held, request_of(), RELEASE, planned_digest(prefix.path), std::nullopt));
    EXPECT_EQ(operation_rows(prefix.path), (std::vector<std::string>{"operation_0 -", "operation_1 1"}));
}

TEST(OperationAdmission, APrefixThatMovesWhileTheScopeIsBoundIsNotAdmitted) {
    PrefixFixture prefix;
    const std::string expected = planned_digest(prefix.path);
    auto held = open_software_metadata(prefix.path);
    ASSERT_TRUE(held);
    bool moved = false;
    auto admitted = [&] {
        // The first look at bin is the scope binding's: another writer adds a file then.
        testing::ScopedFaultHook hook([&](std::string_view, std::string_view path) {
            // moved is set before the file is written, so the hook acts once and the calls made by
            // write_file cannot set it off again.
            if (!moved && path == "bin") {
                moved = true;
                testing::write_file(prefix.path + "/stray", "x");
            }
            return 0;
        });
        return admit_software_operation(*held, request_of(), RELEASE, expected, std::nullopt);
    }();
    // Without this the test could pass for the wrong reason: if bin were no longer looked at under
    // that name, the stray file would never have been written.
    ASSERT_TRUE(moved);
    ASSERT_FALSE(admitted);
    // The prefix still matched the plan's digest at the first comparison, so the error is the
    // inconsistency one and not the message about a prefix changed before admission.
    expect_inconsistency(admitted.error(), false);
    EXPECT_EQ(operation_rows(prefix.path), std::vector<std::string>{});
}

// The child keeps the prefix held until the parent's attempt has returned: an attempt that
// waited for the lock would never return, and the test would end at its time limit.
TEST(OperationAdmission, TwoProcessesAdmittingAtOnceOneIsRefusedWithoutWaiting) {
    PrefixFixture prefix;
    const std::string expected = planned_digest(prefix.path);
    int attempted[2];
    ASSERT_EQ(::pipe(attempted), 0);
    // The exit code names the step that ended the child: 2 it did not get the lock, 4 the parent's
    // byte did not come, 3 its admission was refused, 0 it was admitted.
    testing::ChildProcess child([&](const auto& ready) {
        ::close(attempted[1]);
        auto held = open_software_metadata(prefix.path);
        if (!held) return 2;
        // Reported once the lock is held, so that the parent's attempt below is certain to meet
        // it.
        ready();
        char byte = 0;
        // If the parent ends without writing, read returns 0 and the child stops. That works
        // because the child has closed its own copy of the write end; with it open, the read would
        // wait forever.
        if (::read(attempted[0], &byte, 1) != 1) return 4;
        return admit_software_operation(*held, request_of("operation_child"), RELEASE, expected, std::nullopt) ? 0 : 3;
    });
    ::close(attempted[0]);
    child.go();
    child.wait_ready();
    auto held = open_software_metadata(prefix.path);
    // The byte is sent before any assertion on held. An ASSERT that left the test first would
    // leave the child waiting with the lock in its hands.
    const bool told = ::write(attempted[1], "x", 1) == 1;
    ::close(attempted[1]);
    ASSERT_TRUE(told);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, ProviderErrorKind::lock_unavailable);
    EXPECT_EQ(held.error().message,
              "another vesk-setup-system run (process " + std::to_string(child.pid()) + ") is changing " + prefix.path +
                  " right now; run this again when it ends");
    // The child admits after the parent's failed attempt, with the digest taken before either of
    // them started, so that attempt has not altered the prefix.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(operation_rows(prefix.path), std::vector<std::string>{"operation_child 1"});
}

// A crash at each file-changing call of an admission leaves either no row or the whole
// active row, and the store stays readable.
TEST(OperationAdmission, ACrashAtEveryWriteLeavesNoRowOrTheWholeRow) {
    // k is the file-changing call at which the child is killed. The loop moves the crash one call
    // further each time and ends with the first run that finishes before reaching call k.
    for (std::size_t k = 1;; ++k) {
        // A bound for the loop, so that a run which is killed at every k fails the test instead of
        // going on without end.
        ASSERT_LT(k, 200u);
        SCOPED_TRACE("killed at call " + std::to_string(k));
        PrefixFixture prefix;
        const std::string expected = planned_digest(prefix.path);
        // Returns false when the child was not killed, that is when the admission went through all
        // of its calls.
        const bool killed = testing::killed_in_child_at(k, [&] {
            auto held = open_software_metadata(prefix.path);
            return held && admit_software_operation(*held, request_of(), RELEASE, expected, std::nullopt);
        });
        const std::vector<std::string> rows = operation_rows(prefix.path);
        // A store that cannot be opened gives a "store refused" row, which fails here too. The
        // message can use front() because it is evaluated on failure alone, when rows is not
        // empty.
        ASSERT_TRUE(rows.empty() || rows == std::vector<std::string>{"operation_1 1"}) << rows.front();
        if (!killed) {
            EXPECT_FALSE(rows.empty());
            break;
        }
        // Tried again just where no row was left, since an active row would rightly refuse a
        // second admission. The old digest still has to fit, so whatever the crash left behind
        // must neither count as a change nor stop the lock from being taken.
        if (rows.empty()) {
            // Nothing was recorded: the same admission goes through now.
            auto held = open_software_metadata(prefix.path);
            ASSERT_TRUE(held) << held.error().display();
            auto admitted = admit_software_operation(*held, request_of(), RELEASE, expected, std::nullopt);
            EXPECT_TRUE(admitted) << admitted.error().display();
        }
    }
}

TEST(PendingOperation, OpenForCheckAndTheChecksOnAPrefixWithoutAStore) {
    testing::TempDir dir;
    testing::make_dirs(dir.join("prefix"));
    testing::write_file(dir.join("file"), "x");
    testing::make_symlink(dir.join("prefix"), dir.join("link"));
    struct Case {
        std::string path;
        // Three outcomes: true for a directory that was opened, false for a path that does not
        // exist, and none for something else in its place. A link is refused even though it leads
        // to a real directory.
        std::optional<bool> opened;  // none: refused
    } cases[] = {
        {dir.join("prefix"), true},
        {dir.join("absent"), false},
        {dir.join("absent/deeper"), false},
        {dir.join("file"), std::nullopt},
        {dir.join("link"), std::nullopt},
    };
    for (const Case& c : cases) {
        auto opened = open_prefix_for_check(c.path);
        if (!c.opened) {
            EXPECT_FALSE(opened) << c.path;
            continue;
        }
        ASSERT_TRUE(opened) << c.path;
        EXPECT_EQ(opened->has_value(), *c.opened) << c.path;
        // Nothing is pending where nothing exists or no store was made.
        EXPECT_TRUE(refuse_pending_software_operation("vesk", c.path, std::nullopt)) << c.path;
    }
    auto fd = open_prefix_directory(dir.join("prefix"));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(check_active_operation(fd->get(), std::nullopt));
    // Without a store there is no active operation, so expecting none passes and expecting a
    // particular one is refused.
    expect_refused(check_active_operation(fd->get(), request_of().binding));
    auto expected = refuse_pending_software_operation("vesk", dir.join("prefix"), request_of().binding);
    ASSERT_FALSE(expected);
    EXPECT_EQ(expected.error().message, OPERATION_PENDING_MESSAGE);
    // The command has to be a single name; one with a slash is refused although nothing is
    // pending.
    expect_refused(refuse_pending_software_operation("bin/vesk", dir.join("prefix"), std::nullopt));
    // None of the checks above may create the metadata directory: asking about a prefix must leave
    // it as it was.
    EXPECT_FALSE(testing::exists(dir.join("prefix/.quarn-software")));
}

}  // namespace
}  // namespace vss::core::software::operation_admission_test
