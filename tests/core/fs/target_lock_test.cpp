/*
 * Exercises a lock file that guards one target at two levels: a registry of lock paths refuses a
 * second hold inside the process, and an advisory lock on the file refuses other processes and
 * other paths to the same file. The fixture makes a fresh control directory without a lock file,
 * and LockHolder forks a child to play the other run. Nearly every refusal is followed by a look
 * at the registry, because a failed attempt that left its path registered would block the process
 * from that path afterwards.
 */
#include "core/fs/target_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "core/fs/lock_registry.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::target_lock_test {
namespace {

using testing::exists;

// A child process that holds the lock until told to let go.
class LockHolder {
public:
    // Two pipes keep parent and child in step. The child reports 'y' or 'n' on the first once it
    // has tried the lock, then blocks reading the second. The constructor returns only after that
    // report, so the outcome is settled before a test goes on.
    explicit LockHolder(const std::string& control_dir) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only the parent's ends may stay open elsewhere, or the release never arrives.
            ::close(ready[0]);
            ::close(release[1]);
            // The child leaves through _exit inside this scope, so the lock's destructor never
            // runs there and the hold ends with the process itself.
            auto lock = acquire_target_lock(control_dir);
            char c = lock ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Nothing is ever written here: closing this end is the signal, as the child's read then
        // returns end of file.
        release_fd_ = release[1];
        char c = 0;
        // The parent has closed its own write end by now, so a child that dies before reporting
        // gives a read of 0 bytes and counts as not holding, instead of hanging the test.
        held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    // The close must come before the wait, or parent and child would wait for each other. Waiting
    // for the exit also means the lock is free once the destructor returns, so a test may take it
    // on the next line.
    ~LockHolder() {
        ::close(release_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    // A child forked later inherits a copy of this descriptor, so holders alive together must end
    // in reverse order of creation, as locals in one scope do.
    int release_fd_ = -1;
    bool held_ = false;
};

class TargetLockTest : public ::testing::Test {
protected:
    void SetUp() override { testing::make_dirs(control()); }
    std::string control() const { return dir.join("target/.vesk-setup-system"); }
    std::string lock_path() const { return control() + "/target.lock"; }
    testing::TempDir dir;
};

TEST_F(TargetLockTest, FreshLockIsCreatedEmptyAndStaysAfterRelease) {
    {
        auto lock = acquire_target_lock(control());
        ASSERT_TRUE(lock) << lock.error().message;
        EXPECT_EQ(lock->path(), lock_path());
        struct stat st{};
        ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        // The inode ties the handle to the file now standing at the path, which is what verifying
        // and carrying the lock rely on.
        EXPECT_EQ(st.st_ino, lock->inode());
        EXPECT_TRUE(is_lock_path_registered(lock_path()));
    }
    // Only the registry entry goes with the handle. If release removed the file, one run could
    // hold the old inode while another locked a new file of the same name.
    EXPECT_TRUE(exists(lock_path()));
    EXPECT_FALSE(is_lock_path_registered(lock_path()));
}

TEST_F(TargetLockTest, SecondHoldInOneProcessIsRefused) {
    auto first = acquire_target_lock(control());
    ASSERT_TRUE(first);
    // Another spelling of the same path is the same registry key.
    for (std::string spelling : {control(), control() + "/", dir.join("target//.vesk-setup-system")}) {
        auto second = acquire_target_lock(spelling);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, ProviderErrorKind::lock_unavailable);
        // The message repeats the caller's spelling although the registry compares a normalized
        // path: a spelling ending in a slash gets no second one before the file name.
        EXPECT_EQ(second.error().message, "this process already holds " + spelling + (spelling.ends_with('/') ? "" : "/") +
                                              "target.lock");
        // No system error lies behind this refusal, which sets it apart from one at the advisory
        // lock.
        EXPECT_FALSE(second.error().source);
    }
    // The refused attempts must leave the first hold intact.
    EXPECT_TRUE(verify_held_lock(*first));
    { auto released = std::move(*first); }
    EXPECT_TRUE(acquire_target_lock(control()));
}

// Two paths to one directory are two registry keys; the advisory lock still holds.
TEST_F(TargetLockTest, AnotherPathToTheSameLockFailsAtTheAdvisoryLock) {
    // The link stands above the control directory, not in its place, where it would be refused as
    // unusable.
    testing::make_symlink(dir.join("target"), dir.join("alias"));
    auto first = acquire_target_lock(control());
    ASSERT_TRUE(first);
    auto second = acquire_target_lock(dir.join("alias/.vesk-setup-system"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ProviderErrorKind::lock_unavailable);
    EXPECT_EQ(second.error().message, "another process holds " + dir.join("alias/.vesk-setup-system/target.lock"));
    EXPECT_FALSE(is_lock_path_registered(dir.join("alias/.vesk-setup-system/target.lock")));
}

TEST_F(TargetLockTest, ContentionBetweenTwoProcesses) {
    {
        LockHolder holder(control());
        ASSERT_TRUE(holder.held());
        auto r = acquire_target_lock(control());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::lock_unavailable);
        EXPECT_EQ(r.error().message, "another process holds " + lock_path());
        // Error 11 is EAGAIN: the attempt does not wait for the holder but fails at once.
        EXPECT_EQ(r.error().source, "Resource temporarily unavailable (os error 11)");
        EXPECT_FALSE(is_lock_path_registered(lock_path()));
    }
    // The holder ended: the lock is free again.
    auto mine = acquire_target_lock(control());
    ASSERT_TRUE(mine);
    // Now the roles are swapped: the parent holds and the child is refused.
    LockHolder other(control());
    EXPECT_FALSE(other.held());
}

// A run about to change the target is told which target another run is changing.
TEST_F(TargetLockTest, AnotherRunsHoldIsRefusedWithTheTextGiven) {
    LockHolder holder(control());
    ASSERT_TRUE(holder.held());
    auto r = acquire_target_lock(control(), make_error(ProviderErrorKind::lock_unavailable, "busy"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::lock_unavailable);
    EXPECT_EQ(r.error().message, "busy");
    EXPECT_FALSE(is_lock_path_registered(lock_path()));
}

// The probe tells another process's hold apart, takes nothing (so the holder, and a run
// that takes the lock right after, are never kept out by it) and makes nothing.
TEST_F(TargetLockTest, ProbeTellsAnotherProcessesHoldAndMakesNothing) {
    auto probe = [&](const std::string& control_dir) {
        auto held = lock_held_by_another_process(control_dir);
        EXPECT_TRUE(held) << held.error().display();
        return held.value_or(false);
    };
    // A control directory that does not exist counts as not held rather than as an error.
    EXPECT_FALSE(probe(dir.join("elsewhere/.vesk-setup-system")));
    EXPECT_FALSE(exists(dir.join("elsewhere")));
    EXPECT_FALSE(probe(control()));
    EXPECT_FALSE(exists(lock_path())) << "the probe made the lock file";
    {
        LockHolder holder(control());
        ASSERT_TRUE(holder.held());
        EXPECT_TRUE(probe(control()));
        EXPECT_TRUE(probe(control())) << "a probe let go of the holder's lock";
    }
    EXPECT_FALSE(probe(control()));
    {
        auto mine = acquire_target_lock(control());
        ASSERT_TRUE(mine);
        EXPECT_FALSE(probe(control())) << "this process's own lock is no other run's";
        LockHolder other(control());
        EXPECT_FALSE(other.held());
    }
    LockHolder after(control());
    EXPECT_TRUE(after.held()) << "probing kept the next run out";
    // A link where the control directory should be leads to nothing a run could lock.
    testing::make_symlink(control(), dir.join("target/linked"));
    EXPECT_FALSE(probe(dir.join("target/linked")));
}

// A lock carried to its directory's new name is never free at either name, and is the
// lock of the new name alone; a file that is not the locked one refuses it.
TEST_F(TargetLockTest, ACarriedLockIsHeldThroughTheRename) {
    const std::string moved = dir.join("moved/.vesk-setup-system");
    auto lock = acquire_target_lock(control());
    ASSERT_TRUE(lock);
    // The rename moves the locked file along with its directory, so the inode must be the same
    // under the new name.
    const ino_t inode = lock->inode();
    ASSERT_EQ(::rename(dir.join("target").c_str(), dir.join("moved").c_str()), 0);
    auto carried = carry_target_lock(std::move(*lock), moved);
    ASSERT_TRUE(carried) << carried.error().display();
    EXPECT_EQ(carried->path(), moved + "/target.lock");
    EXPECT_EQ(carried->inode(), inode);
    EXPECT_TRUE(is_lock_path_registered(moved + "/target.lock"));
    EXPECT_FALSE(is_lock_path_registered(lock_path()));
    EXPECT_TRUE(verify_held_lock(*carried));
    // The temporary holder ends with this statement, so its attempt cannot disturb the checks
    // after it.
    EXPECT_FALSE(LockHolder(moved).held());
    { auto released = std::move(*carried); }
    EXPECT_TRUE(LockHolder(moved).held());

    // The rename took the old directory away, so this one is new and has no lock file that could
    // match the held one.
    testing::make_dirs(control());
    auto again = acquire_target_lock(moved);
    ASSERT_TRUE(again);
    auto wrong = carry_target_lock(std::move(*again), control());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "the prefix writer lock was replaced");
    EXPECT_FALSE(is_lock_path_registered(lock_path()));
    EXPECT_FALSE(is_lock_path_registered(moved + "/target.lock"));
    // A refused carry still consumes the lock it was given: neither path stays registered and
    // another process can take the lock at once.
    EXPECT_TRUE(LockHolder(moved).held());
}

TEST_F(TargetLockTest, UnusableLockFiles) {
    struct Case {
        std::string name;
        std::function<void(const std::string& control)> prepare;
        std::string source;
        bool reason_shown = true;  // the system's reason follows the message
        std::string reason = {};   // what follows it instead, when not the source
    };
    const Case cases[] = {
        {"missing control directory", [](const std::string& c) { testing::remove_tree(c); },
         "No such file or directory (os error 2)"},
        {"control directory is a link",
         [this](const std::string& c) {
             testing::remove_tree(c);
             testing::make_dirs(dir.join("elsewhere"));
             testing::make_symlink(dir.join("elsewhere"), c);
         },
         "Not a directory (os error 20)"},
        {"lock is a link",
         [this](const std::string& c) {
             testing::write_file(dir.join("other"), "");
             testing::make_symlink(dir.join("other"), c + "/target.lock");
         },
         "Too many levels of symbolic links (os error 40)"},
        {"lock is a directory", [](const std::string& c) { testing::make_dirs(c + "/target.lock"); },
         "Is a directory (os error 21)"},
        {"lock is a pipe", [](const std::string& c) { ::mkfifo((c + "/target.lock").c_str(), 0644); },
         "lock is not a regular file", false},
        // Named with the way out: nothing of the run's own may reach the file it shares.
        {"lock has a second link",
         [this](const std::string& c) {
             testing::write_file(c + "/target.lock", "");
             ::link((c + "/target.lock").c_str(), dir.join("second").c_str());
         },
         "lock has more than one link", true,
         "it has 2 hard links, so another file shares it; remove it and the next run makes it anew"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one directory, so each starts by clearing what an earlier one left. After
        // the linked directory case this path is itself a link, and only the link goes.
        testing::remove_tree(control());
        testing::remove_tree(dir.join("elsewhere"));
        testing::remove_tree(dir.join("second"));
        testing::make_dirs(control());
        c.prepare(control());
        auto r = acquire_target_lock(control());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
        // For the pipe the message ends at the path and only the source tells why. For the second
        // link the message carries the longer advice while the source stays short.
        const std::string reason = c.reason.empty() ? c.source : c.reason;
        EXPECT_EQ(r.error().message, "cannot open lock file " + lock_path() + (c.reason_shown ? ": " + reason : ""));
        EXPECT_EQ(r.error().source, c.source);
        EXPECT_FALSE(is_lock_path_registered(lock_path()));
    }
    auto r = acquire_target_lock("/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().source, "control directory has no parent");
    // The last component is "..", which names no entry of its own, so it is refused just as the
    // root is.
    r = acquire_target_lock(dir.join(".."));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().source, "control directory has no name");
}

TEST_F(TargetLockTest, VerifyNoticesAReplacedLockFile) {
    auto lock = acquire_target_lock(control());
    ASSERT_TRUE(lock);
    // Writing into the lock file does not count as replacing it: identity is checked, not content.
    testing::write_file(lock_path(), "vesk-setup-system op-1");
    EXPECT_TRUE(verify_held_lock(*lock));

    testing::write_file(dir.join("impostor"), "");
    // The rename puts another inode under the lock's name, while the handle still holds the old
    // file, which no longer has a name.
    ASSERT_EQ(::rename(dir.join("impostor").c_str(), lock_path().c_str()), 0);
    auto r = verify_held_lock(*lock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(r.error().message, "the prefix writer lock was replaced");
    EXPECT_EQ(r.error().source, "the held lock entry changed");

    // With no entry left there is nothing to compare, so the source is the failed lookup's own
    // error.
    ASSERT_EQ(::unlink(lock_path().c_str()), 0);
    r = verify_held_lock(*lock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().source, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vss::core::target_lock_test
