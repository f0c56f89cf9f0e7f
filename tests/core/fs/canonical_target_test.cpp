/*
 * Drives the target and state directory functions against real files in a TempDir: a target's text
 * becomes a canonical path or a refusal, the directory for state is made private and flushed into
 * its parent, and a held directory is compared with what its name leads to after locking.
 * ScopedFaultHook is told of system operations as they happen; returning 0 lets one go ahead, an
 * errno value makes it fail, so the same hook serves to record steps and to break them. The
 * held-directory test depends on its order: canonicalize, ensure the directory, hold it, take the
 * lock, verify.
 */
#include "core/fs/canonical_target.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/directories.hpp"
#include "core/fs/target_lock.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::canonical_target_test {
namespace {

// The name is also spelled out in the expected path of the first test and in the links planted at
// it below, so a change here has to be made there too.
constexpr std::string_view STATE = ".vesk-setup-system";

TEST(CanonicalTarget, Cases) {
    testing::TempDir dir;
    testing::make_dirs(dir.join("home/real"));
    testing::write_file(dir.join("file"), "x");
    testing::make_symlink(dir.join("home/real"), dir.join("link"));
    testing::make_symlink(dir.join("home"), dir.join("linked-home"));
    // Nothing writes to this pipe, so a plain blocking open for reading would hang the test; the
    // refusal has to come without one.
    ASSERT_EQ(::mkfifo(dir.join("pipe").c_str(), 0644), 0);
    // Expected for each accepted spelling. It is compared as it stands, so the TempDir's own path
    // has to be free of links as well.
    const std::string real = dir.join("home/real");

    struct Case {
        std::string text;
        std::string result;  // the canonical path, or the refusal message
        bool refused;
    };
    // The pair "link" and "link/" differs by the slash alone: with it the system resolves the link
    // and finds a directory, without it the link itself is examined and refused. A link higher up,
    // as in linked-home/real, is resolved and not refused. An empty text counts as not absolute,
    // which leaves its message ending in a space.
    const Case cases[] = {
        {"relative", "target must be absolute, got relative", true},
        {"./home", "target must be absolute, got ./home", true},
        {"", "target must be absolute, got ", true},
        {dir.join("missing"),
         "target " + dir.join("missing") + " cannot be inspected: No such file or directory (os error 2)", true},
        {dir.join("file"), "target " + dir.join("file") + " is not a directory", true},
        {dir.join("pipe"), "target " + dir.join("pipe") + " is not a directory", true},
        {dir.join("link"), "target " + dir.join("link") + " is a symbolic link", true},
        {dir.join("link/"), real, false},
        {dir.join("linked-home/real"), real, false},
        {dir.join("home/./real"), real, false},
        {dir.path() + "//home/../home/real/", real, false},
        {real + "/", real, false},
        {real, real, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = canonicalize_target(c.text, STATE);
        if (c.refused) {
            ASSERT_FALSE(r);
            // The refusals share one kind, so the message is what tells a missing target from a
            // file or a link.
            EXPECT_EQ(r.error().kind, ProviderErrorKind::invalid_target);
            EXPECT_EQ(r.error().message, c.result);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->path, c.result);
            EXPECT_EQ(r->state_dir(), c.result + "/.vesk-setup-system");
        }
    }
}

// Made or found, the directory is its owner's alone; one already so is not changed.
TEST(PlainDirectory, CreatesOrRestrictsToTheOwner) {
    testing::TempDir dir;
    // A fixed mask keeps the modes checked below independent of the shell that started the tests.
    mode_t old_mask = ::umask(022);
    // The mask cuts a mode given to mkdir: 0777 under 022 becomes 0755. The chmod after it gives
    // the directory the full 0777, open to everyone, whatever the helper left.
    testing::make_dirs(dir.join("existing"), 0777);
    ::chmod(dir.join("existing").c_str(), 0777);

    auto created = ensure_plain_directory(dir.path(), STATE);
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, dir.join(std::string(STATE)));
    EXPECT_EQ(testing::mode_of(*created), 0700u);
    {
        // Again: the directory exists now and is private already.
        std::vector<std::string> changed;
        // Recording only: the result 0 lets the operations go on. The list is declared before the
        // hook, so it outlives the lambda that refers to it.
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
            if (op == "fchmod" || op == "mkdir") changed.emplace_back(op);
            return 0;
        });
        ASSERT_TRUE(ensure_plain_directory(dir.path(), STATE));
        // Not even an mkdir that would fail because the directory exists may be tried, nor an
        // fchmod to the mode it already has.
        EXPECT_TRUE(changed.empty());
    }

    // The second argument is just a name below the first, here not the state directory's, and the
    // 0777 set above has to come down to 0700.
    auto existing = ensure_plain_directory(dir.path(), "existing");
    ASSERT_TRUE(existing);
    EXPECT_EQ(testing::mode_of(*existing), 0700u);
    ::umask(old_mask);
}

// A link at the state directory name is refused, never followed.
TEST(PlainDirectory, RefusesAnythingButADirectory) {
    testing::TempDir dir;
    // The mode differs from 0700 on purpose: restricting through the link would turn 0755 into
    // 0700 and show in the last check.
    testing::make_dirs(dir.join("elsewhere"), 0755);
    testing::make_symlink(dir.join("elsewhere"), dir.join("t/.vesk-setup-system"));
    testing::write_file(dir.join("t/file"), "x");
    for (std::string name : {".vesk-setup-system", "file"}) {
        auto r = ensure_plain_directory(dir.join("t"), name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::invalid_target);
        EXPECT_EQ(r.error().message, dir.join("t/" + name) + " exists but is not a plain directory");
    }
    EXPECT_EQ(testing::mode_of(dir.join("elsewhere")), 0755u);
}

TEST(PlainDirectory, CreationFailures) {
    testing::TempDir dir;
    const std::string path = dir.join("state");
    // The order of the two matters. The failed mkdir leaves nothing at the path, so the second
    // round has a directory to make and gets as far as fchmod.
    for (std::string op : {"mkdir", "fchmod"}) {
        testing::ScopedFaultHook hook([&](std::string_view o, std::string_view p) { return o == op && p == path ? EIO : 0; });
        auto r = ensure_plain_directory(dir.path(), "state");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(r.error().message,
                  (op == "mkdir" ? "cannot create " : "cannot restrict ") + path + ": Input/output error (os error 5)");
    }
    // A directory found open to others that cannot be made private is refused by name.
    testing::make_dirs(path, 0755);
    // Only the fchmod of this one path fails; the message has to carry the system's own error,
    // here EPERM instead of EIO.
    testing::ScopedFaultHook hook([&](std::string_view o, std::string_view p) { return o == "fchmod" && p == path ? EPERM : 0; });
    auto r = ensure_plain_directory(dir.path(), "state");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot restrict " + path + ": Operation not permitted (os error 1)");
}

// A directory made for the program's state is durable before anything relies on it: the
// parent of every directory created is flushed, and a failed flush fails the creation.
// Nothing is flushed when everything existed.
TEST(PlainDirectory, NewDirectoriesAreFlushedIntoTheirParents) {
    testing::TempDir dir;
    std::vector<std::string> flushed;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            if (op == "fsync") flushed.emplace_back(path);
            return 0;
        });
        ASSERT_TRUE(create_directories_durably(dir.join("a/b/c")));
        ASSERT_TRUE(ensure_plain_directory(dir.join("a"), std::string(STATE)));
        ASSERT_TRUE(create_directories_durably(dir.join("a/b/c")));
    }
    // Traced: making a, b and c flushes the TempDir, then a, then a/b, each the parent of the new
    // entry. The state directory made in a flushes a a second time. The repeated call for a/b/c
    // adds nothing.
    EXPECT_EQ(flushed, (std::vector<std::string>{dir.path(), dir.join("a"), dir.join("a/b"), dir.join("a")}));

    // Making x flushes the TempDir and passes; the fault strikes when y, made inside x, is to be
    // flushed into x.
    const std::string parent = dir.join("x");
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        return op == "fsync" && path == parent ? EIO : 0;
    });
    auto failed = create_directories_durably(dir.join("x/y"));
    ASSERT_FALSE(failed);
    // This function hands back the bare errno, not a ProviderError with a kind and a message.
    EXPECT_EQ(failed.error().err, EIO);
}

}  // namespace
}  // namespace vss::core::canonical_target_test

namespace vss::core::canonical_target_test {
namespace {

// The state directory is held as it was opened; once the lock is taken, another
// directory at its name (or a lock file outside the held one) is refused.
TEST(StateDirectory, HeldAndCheckedOnceLocked) {
    testing::TempDir dir;
    auto target = canonicalize_target(dir.path(), STATE);
    ASSERT_TRUE(target);
    ASSERT_TRUE(ensure_plain_directory(target->path, STATE));
    // Held before the lock is taken, so that the later check has something to compare the name
    // with.
    auto state = hold_state_directory(*target);
    ASSERT_TRUE(state);
    {
        // The lock object ends with this block, before the directory is moved away.
        auto lock = acquire_target_lock(target->state_dir());
        ASSERT_TRUE(lock);
        EXPECT_TRUE(verify_state_directory(*target, *state, lock->device(), lock->inode()));
    }
    // The held directory keeps its identity under the new name, while the old name now leads to a
    // fresh directory. Locking there succeeds, since its lock file is new too; only the comparison
    // with the held directory finds the exchange.
    std::filesystem::rename(target->state_dir(), dir.join("moved"));
    testing::make_dirs(target->state_dir());
    auto lock = acquire_target_lock(target->state_dir());
    ASSERT_TRUE(lock);
    auto refused = verify_state_directory(*target, *state, lock->device(), lock->inode());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "state_unavailable: " + target->state_dir() + " was replaced while it was locked");
}

TEST(StateDirectory, LinkAtTheNameIsNotHeld) {
    testing::TempDir dir;
    testing::make_dirs(dir.join("target"));
    testing::make_dirs(dir.join("elsewhere"));
    testing::make_symlink(dir.join("elsewhere"), dir.join("target/.vesk-setup-system"));
    // The target itself is a plain directory and passes; the link one level below is for
    // hold_state_directory to refuse, with no ensure_plain_directory called before it.
    auto target = canonicalize_target(dir.join("target"), STATE);
    ASSERT_TRUE(target);
    auto state = hold_state_directory(*target);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, target->state_dir() + " exists but is not a plain directory");
}

}  // namespace
}  // namespace vss::core::canonical_target_test
