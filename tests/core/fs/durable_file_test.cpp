/*
 * Checks the replacement of a file by way of a staging file beside it, named .NAME.staging, which
 * is written, flushed and then renamed over the destination. The tests look at what the new file
 * takes from the old one (mode, owner, attributes), at what may already stand at either name, and
 * at what is left when a step fails or the process dies. The fault hook picks the step by
 * operation and path. Removal and the form of the staging name are checked at the end.
 */
#include "core/fs/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/fs/confined_path.hpp"
#include "e2e/file_access.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::durable_file_test {
namespace {

using testing::exists;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// The mask is fixed because new files and directories get their modes through it: 0644 and 0755
// under 022. It belongs to the whole process, so it is put back in TearDown, which runs after a
// failed assertion too.
class DurableFile : public ::testing::Test {
protected:
    void SetUp() override { old_mask_ = ::umask(022); }
    void TearDown() override { ::umask(old_mask_); }
    testing::TempDir dir;
    mode_t old_mask_ = 0;
};

TEST_F(DurableFile, NewFileBelowMissingDirectories) {
    std::string dest = dir.join("a/b/config.toml");
    ASSERT_TRUE(replace_file_durably(dest, "x = 1\n"));
    EXPECT_EQ(read_file(dest), "x = 1\n");
    EXPECT_EQ(mode_of(dest), 0644u);
    EXPECT_EQ(mode_of(dir.join("a/b")), 0755u);
    // The rename takes the staging name away, so a leftover here would mean the file was copied
    // instead.
    EXPECT_FALSE(exists(dir.join("a/b/.config.toml.staging")));
}

TEST_F(DurableFile, KeepsTheModeOfTheReplacedFile) {
    // 04750 carries the set-user-ID bit, which the system may clear when a file is written or
    // changes owner, so the mode has to be set after those steps. The file names only have to
    // differ: to_string gives decimal, so 0600 becomes f384.
    for (mode_t mode : {0600u, 0755u, 04750u}) {
        std::string dest = dir.join("f" + std::to_string(mode));
        write_file(dest, "old", mode);
        ASSERT_TRUE(replace_file_durably(dest, "new"));
        EXPECT_EQ(read_file(dest), "new");
        EXPECT_EQ(mode_of(dest), mode);
    }
}

TEST_F(DurableFile, LeftoverStagingFileIsReplacedAndNothingRemains) {
    std::string dest = dir.join("journal.json");
    // Longer than the new content and with another mode: reusing the file without cutting it would
    // leave a tail of z, and keeping its mode would give 0600 instead of the 0644 of a new file.
    write_file(dir.join(".journal.json.staging"), std::string(10000, 'z'), 0600);
    ASSERT_TRUE(replace_file_durably(dest, "{}"));
    EXPECT_EQ(read_file(dest), "{}");
    EXPECT_EQ(mode_of(dest), 0644u);
    EXPECT_FALSE(exists(dir.join(".journal.json.staging")));
}

// A link or hard link planted at the staging name must not redirect the write.
TEST_F(DurableFile, PlantedLinksAtTheStagingNameAreNotWrittenThrough) {
    write_file(dir.join("victim"), "precious", 0644);
    testing::make_symlink(dir.join("victim"), dir.join(".a.staging"));
    ASSERT_TRUE(replace_file_durably(dir.join("a"), "new a"));
    EXPECT_EQ(read_file(dir.join("victim")), "precious");
    EXPECT_EQ(read_file(dir.join("a")), "new a");

    // A hard link is a regular file like any other, so refusing to follow links does not help
    // here: opening it and cutting it short would empty victim. The name has to be taken away and
    // a new file made.
    ASSERT_EQ(::link(dir.join("victim").c_str(), dir.join(".b.staging").c_str()), 0);
    ASSERT_TRUE(replace_file_durably(dir.join("b"), "new b"));
    EXPECT_EQ(read_file(dir.join("victim")), "precious");
    EXPECT_EQ(read_file(dir.join("b")), "new b");
}

TEST_F(DurableFile, LinkAtTheDestinationIsReplacedNotFollowed) {
    write_file(dir.join("real"), "real", 0600);
    testing::make_symlink("real", dir.join("dest"));
    // Two things differ here: the mode 0600 comes from the file the link leads to, but the rename
    // replaces the link itself and leaves that file's content alone.
    ASSERT_TRUE(replace_file_durably(dir.join("dest"), "new"));
    struct stat st{};
    // lstat looks at the name itself; stat would follow a surviving link and report a regular file
    // as well.
    ASSERT_EQ(::lstat(dir.join("dest").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(mode_of(dir.join("dest")), 0600u);
    EXPECT_EQ(read_file(dir.join("real")), "real");
}

TEST_F(DurableFile, RefusalsNameThePath) {
    struct Case {
        std::string dest;
        std::string message;
    };
    testing::make_dirs(dir.join("adir"));
    // The first four are refused for the name alone; a byte such as 0xff is not valid UTF-8. The
    // last gets as far as the rename, where the system will not put a file over a directory, so
    // the staging file already exists by then and has to be removed again.
    const Case cases[] = {
        {"/", "/ has no parent directory"},
        {"", " has no parent directory"},
        {dir.join("x/.."), dir.join("x/..") + " has no usable file name"},
        {dir.join("bad\xff"), dir.join("bad\xff") + " has no usable file name"},
        {dir.join("adir"),
         "cannot promote " + dir.join(".adir.staging") + " to " + dir.join("adir") + ": Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        auto r = replace_file_durably(c.dest, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_FALSE(exists(dir.join(".adir.staging")));
    struct stat st{};
    ASSERT_EQ(::lstat(dir.join("adir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Each step fails in turn: the message names what that step worked on, the old file
// stays whole and no staging file is left.
TEST_F(DurableFile, FailureAtEveryStepLeavesTheOldFile) {
    // Two rows need the scratch accounts (the stage given another's owner, an ACL naming
    // bob); only they are left out where none can be had.
    const std::string no_accounts = testing::accounts_refusal();
    // Where the machine has one, on a file system that keeps attributes.
    const testing::TempDir keeping(testing::attribute_keeping_base());
    const std::string dest = keeping.join("state.json");
    const std::string staging = keeping.join(".state.json.staging");
    // Written before the directory gets its default ACL below, so the old file inherits none. Its
    // 0640 is not what a new file would get, which makes a lost mode visible.
    write_file(dest, "old", 0640);
    // Another account's, with an attribute: the stage is given both.
    if (no_accounts.empty()) {
        ASSERT_EQ(::chown(dest.c_str(), testing::ALICE, testing::ALICES_GROUP), 0);
    }
    // The length 4 is that of "hers" without a closing null. False means the file system does not
    // take the attribute, and the setxattr row is then left out.
    const bool attributes = ::lsetxattr(dest.c_str(), "user.origin", "hers", 4, 0) == 0;
    // The directory's default ACL, which the stage inherits and, the old file having no
    // access ACL, is to lose again.
    const std::string default_acl = no_accounts.empty() ? testing::default_acl_letting_in_bob() : std::string();
    // Stays false without the scratch accounts, as there is then no ACL text to set; the
    // removexattr row depends on it.
    const bool inherits = no_accounts.empty() && ::lsetxattr(keeping.path().c_str(), "system.posix_acl_default",
                                                             default_acl.data(), default_acl.size(), 0) == 0;
    const std::string kept = "cannot keep the owner and attributes of " + dest;
    struct Case {
        std::string op;
        std::string path;  // where the fault strikes
        std::string dest;
        std::string message;
    };
    // Four of the rows share one message, since keeping the owner and the attributes is reported
    // as a single step. The mkdir row needs a destination of its own with a missing parent. The
    // rename is matched by its destination, the other steps on the stage by the staging path.
    const Case cases[] = {
        {"mkdir", keeping.join("new"), keeping.join("new/f"), "cannot create " + keeping.join("new")},
        // Reading what the old file has to keep: a failure is the step's, never "none".
        {"getxattr", dest, dest, kept},
        {"open", staging, dest, "cannot stage " + staging},
        {"chown", staging, dest, kept},
        {"write", staging, dest, "cannot stage " + staging},
        {"setxattr", staging, dest, kept},
        {"removexattr", staging, dest, kept},
        {"fchmod", staging, dest, "cannot preserve the mode of " + dest},
        {"fsync", staging, dest, "cannot stage " + staging},
        {"rename", dest, dest, "cannot promote " + staging + " to " + dest},
    };
    for (const Case& c : cases) {
        // A step with nothing to do is not reached, so its fault would not strike and the
        // replacement would succeed, failing the row for the wrong reason.
        if ((c.op == "setxattr" && !attributes) || (c.op == "removexattr" && !inherits) ||
            (c.op == "chown" && !no_accounts.empty())) {
            continue;
        }
        SCOPED_TRACE(c.op);
        // Declared outside the block so that the hook is gone before the checks below touch the
        // files.
        Result<void> r;
        {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                return op == c.op && path == c.path ? EIO : 0;
            });
            r = replace_file_durably(c.dest, "new");
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(r.error().message, c.message + ": Input/output error (os error 5)");
        // The source is the system's text alone, without the step's message in front.
        EXPECT_EQ(r.error().source, "Input/output error (os error 5)");
        // This also readies the next row, which starts from the same old file.
        EXPECT_EQ(read_file(dest), "old");
        EXPECT_EQ(mode_of(dest), 0640u);
        EXPECT_FALSE(exists(staging));
    }
    struct stat st{};
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    // No failed row may have changed the old file's owner either.
    if (no_accounts.empty()) {
        EXPECT_EQ(st.st_uid, testing::ALICE);
        EXPECT_EQ(st.st_gid, testing::ALICES_GROUP);
    }
    // Without a fault, the new file takes no ACL from the directory, and the old one's mode.
    ASSERT_TRUE(replace_file_durably(dest, "new"));
    // A size of 0 only asks for the length; -1 says there is no such attribute to measure.
    EXPECT_EQ(::lgetxattr(dest.c_str(), "system.posix_acl_access", nullptr, 0), -1);
    EXPECT_EQ(mode_of(dest), 0640u);
    // The skips stand at the end, so the rows that could run have been checked by then, and the
    // result still shows that some were left out.
    if (!no_accounts.empty()) {
        GTEST_SKIP() << no_accounts << ": the rows of another account's owner and of an ACL naming bob are not checked";
    }
    if (!attributes || !inherits) {
        GTEST_SKIP() << "no " << (attributes ? "default ACL" : "user attributes")
                     << " on any file system here: the step that gives or removes them is not checked";
    }
}

// The process dies between the flushed staging file and the rename.
TEST_F(DurableFile, CrashBeforeTheRenameKeepsTheOldFile) {
    const std::string dest = dir.join("slot.json");
    write_file(dest, "old record", 0644);
    // The hook is set in the child only, so the parent's own calls below run without it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sys::set_fault_hook([](std::string_view op, std::string_view) {
            // _exit leaves at once, with no destructors run and so no tidying up of the staging
            // file, much as a killed process would. The status 0 shows that the rename was
            // reached; 1 would mean that the call returned without it.
            if (op == "rename") ::_exit(0);
            return 0;
        });
        (void)replace_file_durably(dest, "new record");
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(dest), "old record");
    // The whole new record is already in the staging file when the rename is asked for.
    EXPECT_EQ(read_file(dir.join(".slot.json.staging")), "new record");

    // The leftover of the dead process must not stand in the way of the next replacement, which
    // uses the same staging name.
    ASSERT_TRUE(replace_file_durably(dest, "next record"));
    EXPECT_EQ(read_file(dest), "next record");
    EXPECT_FALSE(exists(dir.join(".slot.json.staging")));
}

TEST_F(DurableFile, RemovalReportsTheSystemError) {
    // The two removals differ on a missing file: this one reports it as an error that not_found()
    // recognizes, remove_file_if_present counts it as done.
    auto missing = remove_file_and_sync(dir.join("missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_TRUE(remove_file_if_present(dir.join("missing")));

    write_file(dir.join("f"), "x");
    testing::make_symlink("f", dir.join("l"));
    // The link goes, not the file it leads to.
    ASSERT_TRUE(remove_file_and_sync(dir.join("l")));
    EXPECT_TRUE(exists(dir.join("f")));
    EXPECT_FALSE(exists(dir.join("l")));
    ASSERT_TRUE(remove_file_if_present(dir.join("f")));
    EXPECT_FALSE(exists(dir.join("f")));
}

// Something has to stand between the leading dot and the ending: "..staging" has an empty name
// there, and ".staging" is too short to hold both. A name that is not valid UTF-8 is no staging
// name, in line with its refusal as a destination.
TEST(StagingName, Form) {
    EXPECT_EQ(staging_file_name("journal.json"), ".journal.json.staging");
    EXPECT_TRUE(is_staging_file_name(".config.toml.staging"));
    EXPECT_TRUE(is_staging_file_name(".x.staging"));
    EXPECT_FALSE(is_staging_file_name(".staging"));
    EXPECT_FALSE(is_staging_file_name("..staging"));
    EXPECT_FALSE(is_staging_file_name("config.staging"));
    EXPECT_FALSE(is_staging_file_name(".\xff.staging"));
}

}  // namespace
}  // namespace vss::core::durable_file_test
