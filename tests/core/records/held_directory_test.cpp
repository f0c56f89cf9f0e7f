/*
 * Tests for taking and keeping a hold on a metadata directory, and for the check that a software
 * metadata directory has only plain expected files. The tests take holds through the fixture,
 * which opens "forward" anew for each hold and hands the descriptor to hold_metadata_directory.
 * The lock file records.lock and a process-wide table of holds, looked up by key, decide whether a
 * hold is granted, so an earlier hold on the same directory must be dropped before the next can
 * succeed. The guard tests then change the directory under a live hold and expect
 * check_transaction_guard to notice.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/records/held_directory.hpp"
#include "core/records/software_store.hpp"
#include "core/software/software_error.hpp"
#include "records_fixture.hpp"
#include "support/child_process.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::records::held_directory_test {
namespace {

using testing::TempDir;

using Fixture = MetadataFixture;

// The ASSERT here ends only this helper, not the calling test; it keeps error() from being read on
// a hold that was granted.
void expect_error(const Result<HeldDirectoryRef>& held, ProviderErrorKind kind, std::string_view message) {
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, kind);
    EXPECT_EQ(held.error().message, message);
}

// Only the difference between two counts means anything, since the listing may itself have a
// descriptor open while it counts. A failed listing gives -1.
int open_descriptor_count() {
    auto names = sys::list_directory("/proc/self/fd");
    return names ? static_cast<int>(names->size()) : -1;
}

TEST(HeldDirectory, WriterCreatesPrivateLockAndReaderNeedsIt) {
    Fixture f;
    // The reader comes first, while no lock file exists: it must fail and must not create the file
    // itself.
    expect_error(f.hold(false), ProviderErrorKind::recovery_required, METADATA_INCONSISTENT_MESSAGE);
    EXPECT_FALSE(testing::exists(f.path("records.lock")));

    auto writer = f.hold(true);
    ASSERT_TRUE(writer) << writer.error().display();
    EXPECT_EQ(testing::mode_of(f.path("records.lock")), 0600u);
    EXPECT_TRUE((*writer)->writable());
    EXPECT_TRUE(check_transaction_guard(**writer));
    // Empties the reference inside the Result. While the writer's hold lives, the reader below
    // would be refused as a second hold in the same process.
    writer->reset();

    auto reader = f.hold(false);
    ASSERT_TRUE(reader) << reader.error().display();
    EXPECT_FALSE((*reader)->writable());
}

// A writer's hold flushes the directory for the lock file it made, and for nothing else:
// a hold that found the lock file leaves the directory "not flushed", so that the first
// flush of a transaction flushes the directory too.
TEST(HeldDirectory, AWriterFlushesTheDirectoryOnlyForALockFileItMade) {
    for (const bool lock_file_there : {false, true}) {
        SCOPED_TRACE(lock_file_there ? "lock file there" : "no lock file");
        Fixture f;
        // The planted file is empty and has mode 0600, the state a writer's own lock file has, so
        // the hold takes it over instead of refusing it.
        if (lock_file_there) testing::write_file(f.path("records.lock"), "", 0600);
        int flushes = 0;
        // The hook lives only inside this lambda, so just the flushes made while taking the hold
        // are counted; the hold itself outlives the hook.
        Result<HeldDirectoryRef> held = [&] {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
                flushes += op == "fsync" ? 1 : 0;
                // Zero lets the intercepted call go ahead; the hook only counts.
                return 0;
            });
            return f.hold(true);
        }();
        ASSERT_TRUE(held) << held.error().display();
        EXPECT_EQ(flushes, lock_file_there ? 0 : 1);
        EXPECT_EQ((*held)->entries_flushed(), !lock_file_there);
        EXPECT_TRUE(testing::exists(f.path("records.lock")));
    }
}

TEST(HeldDirectory, SecondHoldInOneProcessIsRefusedUntilReleased) {
    Fixture f;
    ASSERT_TRUE(f.hold(true));  // creates records.lock
    // The first hold is a reader, yet a second reader is refused too: sharing between readers
    // applies across processes, not within one. Each pass drops its hold at the end of the loop
    // body, which lets the next pass start.
    for (bool writable : {false, true}) {
        auto first = f.hold(false);
        ASSERT_TRUE(first);
        expect_error(f.hold(writable), ProviderErrorKind::lock_unavailable, METADATA_ALREADY_OPEN_MESSAGE);
        EXPECT_TRUE(check_transaction_guard(**first));
    }
}

TEST(HeldDirectory, KeysCountUpAndAreNeverReused) {
    Fixture f;
    // Declared outside the block so that the key outlives the hold it belonged to.
    std::string first_key;
    {
        auto first = f.hold(true);
        ASSERT_TRUE(first);
        first_key = (*first)->key();
        EXPECT_EQ(find_held_directory(first_key), *first);
    }
    // The lookup by key does not keep a hold alive: once the last reference is gone the key finds
    // nothing.
    EXPECT_EQ(find_held_directory(first_key), nullptr);
    auto second = f.hold(true);
    ASSERT_TRUE(second);
    // Keys are decimal numbers from one counter. The difference is exactly 1 because no other hold
    // is taken in between; a hold taken here by any other code would break this.
    EXPECT_EQ(std::stoull((*second)->key()), std::stoull(first_key) + 1);
}

TEST(HeldDirectory, IrregularLockFileRefusesTheHold) {
    struct Case {
        const char* what;
        std::function<void(const Fixture&)> plant;
    } cases[] = {
        {"not empty", [](const Fixture& f) { testing::write_file(f.path("records.lock"), "x", 0600); }},
        {"second link",
         [](const Fixture& f) {
             testing::write_file(f.path("records.lock"), "", 0600);
             // The second name lies outside "forward", so the directory itself looks normal and
             // only the link count of the lock file gives it away.
             ASSERT_EQ(::link(f.path("records.lock").c_str(), f.tmp.join("other-link").c_str()), 0);
         }},
        {"symbolic link",
         [](const Fixture& f) {
             // The target is an empty 0600 file that would do as a lock file, which leaves the
             // link as the only ground for refusal.
             testing::write_file(f.tmp.join("elsewhere"), "", 0600);
             testing::make_symlink(f.tmp.join("elsewhere"), f.path("records.lock"));
         }},
        {"directory", [](const Fixture& f) { testing::make_dirs(f.path("records.lock")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        c.plant(f);
        // Counted after the fixture opened its parent descriptor, so that one is in both counts
        // and a difference can come only from the failed holds.
        int before = open_descriptor_count();
        for (bool writable : {false, true}) {
            expect_error(f.hold(writable), ProviderErrorKind::recovery_required, METADATA_INCONSISTENT_MESSAGE);
        }
        EXPECT_EQ(open_descriptor_count(), before);
        // A failed hold leaves no registration behind.
        testing::remove_tree(f.path("records.lock"));
        EXPECT_TRUE(f.hold(true));
    }
}

TEST(HeldDirectory, NameWithSeparatorIsRefused) {
    Fixture f;
    for (const char* name : {"a/b", "a:b", "a\\b"}) {
        // Opened anew for each name because the hold takes the descriptor over. It refers to a
        // good directory, so the name alone causes the refusal.
        auto dir = sys::open(f.tmp.join("state/forward"), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(dir);
        auto held = hold_metadata_directory(f.parent.get(), name, std::move(*dir), true);
        expect_error(held, ProviderErrorKind::recovery_required, METADATA_INCONSISTENT_MESSAGE);
    }
}

// Two processes on one records.lock: readers share it, a writer excludes everyone, and
// nobody waits.
TEST(HeldDirectory, ContentionBetweenProcesses) {
    struct Case {
        bool parent_writable;
        bool child_writable;
        bool child_holds;
    } cases[] = {
        {true, false, false},
        {true, true, false},
        {false, true, false},
        {false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.parent_writable) + "/" + std::to_string(c.child_writable));
        Fixture f;
        ASSERT_TRUE(f.hold(true));  // records.lock exists for readers
        // The child's exit code tells how its attempt ended: 0 for a hold, 1 for a refusal as held
        // elsewhere with an underlying error attached, 2 for any other failure, which matches
        // neither expected value.
        testing::ChildProcess child([&f, &c](const auto&) {
            auto held = f.hold(c.child_writable);
            if (held) return 0;
            bool elsewhere = held.error().kind == ProviderErrorKind::lock_unavailable &&
                             held.error().message == METADATA_HELD_ELSEWHERE_MESSAGE && held.error().source;
            return elsewhere ? 1 : 2;
        });
        auto held = f.hold(c.parent_writable);
        ASSERT_TRUE(held);
        // The child may try only now, when the parent surely has its hold.
        child.go();
        EXPECT_EQ(child.wait(), c.child_holds ? 0 : 1);
        EXPECT_TRUE(check_transaction_guard(**held));
    }
}

TEST(TransactionGuard, NoticesReplacedFilesAndDirectories) {
    struct Case {
        const char* what;
        std::function<void(const Fixture&)> change;
    } cases[] = {
        {"database replaced",
         [](const Fixture& f) {
             // The copy has the same two bytes and is made while the original still exists, so it
             // is a different file with equal content; comparing content would miss the swap.
             testing::write_file(f.path("copy"), "db");
             ASSERT_EQ(::rename(f.path("copy").c_str(), f.path("records.sqlite3").c_str()), 0);
         }},
        {"database removed", [](const Fixture& f) { ASSERT_EQ(::unlink(f.path("records.sqlite3").c_str()), 0); }},
        {"lock replaced",
         [](const Fixture& f) {
             testing::write_file(f.path("lock-copy"), "");
             ASSERT_EQ(::rename(f.path("lock-copy").c_str(), f.path("records.lock").c_str()), 0);
         }},
        {"lock written", [](const Fixture& f) { testing::write_file(f.path("records.lock"), "x", 0600); }},
        {"directory moved",
         [](const Fixture& f) {
             // The held descriptor still refers to the moved directory, so the change shows only
             // when the name under the parent is looked at again.
             ASSERT_EQ(::rename(f.tmp.join("state/forward").c_str(), f.tmp.join("state/moved").c_str()), 0);
             testing::make_dirs(f.tmp.join("state/forward"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        testing::write_file(f.path("records.sqlite3"), "db", 0600);
        auto held = f.hold(true);
        ASSERT_TRUE(held);
        // The guard compares against identities recorded on the hold, so the database must be
        // recorded before it is changed.
        auto st = sys::lstat(f.path("records.sqlite3"));
        ASSERT_TRUE(st);
        (*held)->record_file("records.sqlite3", software::identity_of(*st));
        // Passing here proves that the failure below comes from the change.
        ASSERT_TRUE(check_transaction_guard(**held));
        c.change(f);
        auto guard = check_transaction_guard(**held);
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error().kind, ProviderErrorKind::recovery_required);
        EXPECT_EQ(guard.error().message, METADATA_INCONSISTENT_MESSAGE);
    }
}

TEST(SoftwareMetadataDir, OnlyTheFourPlainFiles) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> plant;
        bool passes;
    } cases[] = {
        {"no metadata directory", [](const TempDir&) {}, true},
        {"the four files",
         [](const TempDir& t) {
             for (const char* name : {"target.lock", "records.lock", "records.sqlite3", "records.sqlite3-journal"}) {
                 testing::write_file(t.join(std::string(".quarn-software/") + name), "");
             }
         },
         true},
        {"stray file", [](const TempDir& t) { testing::write_file(t.join(".quarn-software/notes"), ""); }, false},
        {"subdirectory", [](const TempDir& t) { testing::make_dirs(t.join(".quarn-software/records.lock")); }, false},
        {"link", [](const TempDir& t) { testing::make_symlink("/etc/hostname", t.join(".quarn-software/records.sqlite3")); },
         false},
        {"not text", [](const TempDir& t) { testing::write_file(t.join(".quarn-software/\xff"), ""); }, false},
        {"metadata directory is a link",
         [](const TempDir& t) {
             testing::remove_tree(t.join(".quarn-software"));
             testing::make_dirs(t.join("elsewhere"));
             testing::make_symlink(t.join("elsewhere"), t.join(".quarn-software"));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        // The directory has to exist before plant runs. The label itself selects the exception, so
        // rewording that label changes the test.
        if (std::string_view(c.what) != "no metadata directory") testing::make_dirs(tmp.join(".quarn-software"));
        c.plant(tmp);
        auto root = sys::open(tmp.path(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(root);
        auto checked = check_software_metadata_dir(root->get());
        EXPECT_EQ(static_cast<bool>(checked), c.passes);
        if (!checked) {
            EXPECT_EQ(checked.error().kind, ProviderErrorKind::recovery_required);
            // The message is the software store's, not the one the holds above report.
            EXPECT_EQ(checked.error().message, software::SOFTWARE_INCONSISTENCY_MESSAGE);
        }
    }
}

}  // namespace
}  // namespace vss::core::records::held_directory_test
