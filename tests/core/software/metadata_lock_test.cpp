/*
 * Exercises the lock that gives one holder at a time the right to change a prefix's metadata. The
 * tests take it with open_software_metadata, re-check a held one with open_software_prefix and
 * give it up with release_metadata_lock, while a fault hook, a second process or a rename disturbs
 * the steps between. Two separate barriers show in the errors: a list of lock paths held within
 * the process, and flock between processes. After a failed or finished hold, the path must be gone
 * from that list, or the same process could not take the lock again.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/fs/lock_registry.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/software_error.hpp"
#include "support/child_process.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::software::metadata_lock_test {
namespace {

using testing::TempDir;

// Members are initialised in the order written: path is derived from tmp and lock_path from path,
// so they cannot be reordered. The constructor makes the prefix itself but no metadata directory.
struct Prefix {
    TempDir tmp;
    std::string path = tmp.join("prefix");
    std::string lock_path = path + "/.quarn-software/target.lock";
    Prefix() { testing::make_dirs(path); }
};

void expect_error(const ProviderError& error, ProviderErrorKind kind, std::string_view message) {
    EXPECT_EQ(error.kind, kind);
    EXPECT_EQ(error.message, message);
}

TEST(PrefixMetadataLock, CreatesTheDirectoryLocksAndRefusesASecondHold) {
    Prefix prefix;
    {
        auto held = open_software_metadata(prefix.path);
        ASSERT_TRUE(held) << held.error().display();
        EXPECT_EQ(held->lock.path(), prefix.lock_path);
        EXPECT_TRUE(testing::exists(prefix.lock_path));
        EXPECT_TRUE(open_software_prefix(*held));

        // The refusal comes from the process's own list, hence a message that names the lock path
        // and no process id.
        auto second = open_software_metadata(prefix.path);
        ASSERT_FALSE(second);
        expect_error(second.error(), ProviderErrorKind::lock_unavailable, "this process already holds " + prefix.lock_path);
        // The refused attempt must not have disturbed the first hold, for instance by dropping its
        // lock or its entry in the list.
        EXPECT_TRUE(open_software_prefix(*held));
        // The lock is moved out, so held no longer owns it although it lives on to the end of the
        // block. The path must leave the list at this point, not when held is destroyed.
        release_metadata_lock(std::move(held->lock));
        EXPECT_FALSE(is_lock_path_registered(prefix.lock_path));
    }
    auto again = open_software_metadata(prefix.path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(testing::exists(prefix.lock_path));
}

// Taking the lock flushes the directories whose names it made: the metadata directory's in
// the prefix, the lock file's in the metadata directory; a second taking makes none.
TEST(PrefixMetadataLock, FlushesOnlyTheDirectoriesItAddedANameTo) {
    struct Case {
        const char* what;
        bool metadata_there;
        bool lock_file_there;
        int flushes;
    } cases[] = {
        {"new prefix", false, false, 2},
        {"metadata directory without its lock file", true, false, 1},
        {"lock file there", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        if (c.metadata_there) testing::make_dirs(prefix.path + "/.quarn-software");
        if (c.lock_file_there) testing::write_file(prefix.lock_path, "");
        int flushes = 0;
        // The lambda limits the hook to the taking of the lock, so that the set-up above and the
        // checks below add nothing to the count.
        auto held = [&] {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
                // The hook is told the name of each operation; returning 0 lets it go ahead, while
                // an errno value would make it fail, as the EIO in the last test does.
                flushes += op == "fsync" ? 1 : 0;
                return 0;
            });
            return open_software_metadata(prefix.path);
        }();
        ASSERT_TRUE(held) << held.error().display();
        EXPECT_EQ(flushes, c.flushes);
        EXPECT_TRUE(testing::exists(prefix.lock_path));
    }
}

TEST(PrefixMetadataLock, StrayEntryIsRefusedBeforeTheLockIsTaken) {
    Prefix prefix;
    testing::make_dirs(prefix.path + "/.quarn-software/stray");
    auto held = open_software_metadata(prefix.path);
    ASSERT_FALSE(held);
    expect_error(held.error(), ProviderErrorKind::recovery_required, SOFTWARE_INCONSISTENCY_MESSAGE);
    // The absent lock file proves the order: the metadata directory is inspected before the lock
    // file is created in it.
    EXPECT_FALSE(testing::exists(prefix.lock_path));
}

TEST(PrefixMetadataLock, SecondProcessIsRefusedAtOnce) {
    Prefix prefix;
    const int parent = ::getpid();
    // The child is made before the parent takes the lock, so it inherits neither the descriptor
    // nor the list entry, and go() lets it run once the lock is held. Its exit code tells the
    // outcomes apart: 0 it got the lock, 1 it was refused with the exact message, 2 it was refused
    // in some other way.
    testing::ChildProcess child([&prefix, parent](const auto&) {
        auto held = open_software_metadata(prefix.path);
        if (held) return 0;
        bool elsewhere = held.error().kind == ProviderErrorKind::lock_unavailable &&
                         held.error().message == "another vesk-setup-system run (process " + std::to_string(parent) +
                                                     ") is changing " + prefix.path +
                                                     " right now; run this again when it ends";
        return elsewhere ? 1 : 2;
    });
    auto held = open_software_metadata(prefix.path);
    ASSERT_TRUE(held);
    child.go();
    EXPECT_EQ(child.wait(), 1);
}

TEST(PrefixMetadataLock, PrefixReplacedWhileLockingReleasesTheLock) {
    Prefix prefix;
    // The moment the lock is taken, another directory takes the prefix's place.
    auto held = [&prefix] {
        testing::ScopedFaultHook hook([&prefix](std::string_view op, std::string_view) {
            // The test for ".old" makes the swap happen once, even if flock is called again for
            // the unlock.
            if (op == "flock" && !testing::exists(prefix.path + ".old")) {
                std::rename(prefix.path.c_str(), (prefix.path + ".old").c_str());
                // The replacement gets a metadata directory too, so it looks well formed and
                // differs from the first prefix by its identity.
                testing::make_dirs(prefix.path + "/.quarn-software");
            }
            return 0;
        });
        return open_software_metadata(prefix.path);
    }();
    ASSERT_FALSE(held);
    expect_error(held.error(), ProviderErrorKind::recovery_required, SOFTWARE_INCONSISTENCY_MESSAGE);
    // No system call failed here; the mismatch was found by comparison, so there is no underlying
    // error to attach.
    EXPECT_FALSE(held.error().source);
    EXPECT_FALSE(is_lock_path_registered(prefix.lock_path));
}

TEST(PrefixMetadataLock, ReCheckNoticesReplacedDirectoriesAndLockFile) {
    struct Case {
        const char* what;
        std::function<void(const Prefix&)> change;
        ProviderErrorKind kind;
        std::string_view message;
    } cases[] = {
        {"prefix replaced",
         [](const Prefix& p) {
             std::rename(p.path.c_str(), (p.path + ".old").c_str());
             testing::make_dirs(p.path + "/.quarn-software");
         },
         ProviderErrorKind::recovery_required, SOFTWARE_INCONSISTENCY_MESSAGE},
        {"metadata directory replaced",
         [](const Prefix& p) {
             std::rename((p.path + "/.quarn-software").c_str(), (p.path + "/old").c_str());
             testing::make_dirs(p.path + "/.quarn-software");
         },
         ProviderErrorKind::recovery_required, SOFTWARE_INCONSISTENCY_MESSAGE},
        {"stray entry", [](const Prefix& p) { testing::write_file(p.path + "/.quarn-software/notes", ""); },
         ProviderErrorKind::recovery_required, SOFTWARE_INCONSISTENCY_MESSAGE},
        {"lock file replaced",
         [](const Prefix& p) {
             // The new file is renamed over the lock file, so the name never disappears and no
             // stray entry remains. What changed is the file behind the name, which has an error
             // kind of its own.
             testing::write_file(p.path + "/.quarn-software/records.lock", "");
             std::rename((p.path + "/.quarn-software/records.lock").c_str(), p.lock_path.c_str());
         },
         ProviderErrorKind::state_unavailable, "the prefix writer lock was replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prefix prefix;
        auto held = open_software_metadata(prefix.path);
        ASSERT_TRUE(held);
        c.change(prefix);
        auto checked = open_software_prefix(*held);
        ASSERT_FALSE(checked);
        expect_error(checked.error(), c.kind, c.message);
    }
}

TEST(PrefixMetadataLock, ReleaseSurvivesAFailedUnlock) {
    Prefix prefix;
    auto held = open_software_metadata(prefix.path);
    ASSERT_TRUE(held);
    {
        // Every flock fails with EIO while the hook lives, including the unlock. The lock still
        // ends, because the system drops it when its last descriptor is closed, and the new taking
        // below relies on that.
        testing::ScopedFaultHook hook([](std::string_view op, std::string_view) { return op == "flock" ? EIO : 0; });
        release_metadata_lock(std::move(held->lock));
    }
    EXPECT_FALSE(is_lock_path_registered(prefix.lock_path));
    EXPECT_TRUE(open_software_metadata(prefix.path));
}

}  // namespace
}  // namespace vss::core::software::metadata_lock_test
