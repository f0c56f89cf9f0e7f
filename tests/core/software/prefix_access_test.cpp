/*
 * Checks the helpers that open, identify, flush and remove directories of a prefix, and the names
 * and errors they work with. Real directories, files and links in a temporary tree stand for the
 * good and bad cases, and fault hooks supply system failures that are hard to cause otherwise.
 * Directories are reached through an open parent descriptor and proved by device and inode, so a
 * name that now leads elsewhere is refused. Failures share one error kind, and the tests tell a
 * failed check from a failed system call by whether the error has a source.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "core/digest/sha256.hpp"
#include "core/software/identity.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::software::prefix_access_test {
namespace {

using testing::TempDir;

// recovery_required: the fixed message for a check that failed; for a failed system call
// (`system`), the step naming its path, then the system's reason, which is the source.
void expect_inconsistency(const ProviderError& error, bool system) {
    EXPECT_EQ(error.kind, ProviderErrorKind::recovery_required);
    // Only an expectation, so the function runs on after a mismatch; the branch below tests the
    // source again before reading it.
    EXPECT_EQ(error.source.has_value(), system) << error.source.value_or("");
    if (!system) {
        EXPECT_EQ(error.message, SOFTWARE_INCONSISTENCY_MESSAGE);
    } else if (error.source && error.message != SOFTWARE_INCONSISTENCY_MESSAGE) {
        // The fixed message may also come with a source, so only other texts must have the form
        // "cannot ...: reason".
        EXPECT_TRUE(error.message.starts_with("cannot ") && error.message.ends_with(": " + *error.source))
            << error.message;
    }
}

TEST(SoftwareError, FixedMessageAndKind) {
    EXPECT_EQ(SOFTWARE_INCONSISTENCY_MESSAGE.size(), 95u);
    expect_inconsistency(software_inconsistency_into().error(), false);
}

// A step the system refused names what it could not do, below the directory as the system
// names it, and the reason, keeping the inconsistency's kind.
TEST(SoftwareError, AFailedStepNamesItsPathAndTheReason) {
    TempDir dir;
    testing::make_dirs(dir.join("bin"));
    auto bin = sys::open(dir.join("bin"), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(bin);
    // The messages name paths as the system resolves them from the descriptor. If the temporary
    // directory is itself reached through a link, dir.path() would not match.
    const std::string real = std::filesystem::canonical(dir.path()).string();
    // A made-up error, so no rename is attempted and the files named need not exist.
    const sys::SysError denied{"rename", ".vesk.incoming-1", EACCES};
    auto failed = step_result(rename_step(bin->get(), ".vesk.incoming-1", "vesk"), std::unexpected(denied));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ProviderErrorKind::recovery_required);
    EXPECT_EQ(failed.error().message, "cannot rename " + real + "/bin/.vesk.incoming-1 to " + real +
                                          "/bin/vesk: Permission denied (os error 13)");
    // step_failed takes the error itself, where step_result takes a result that may have
    // succeeded. step_on names just the directory behind the descriptor.
    EXPECT_EQ(step_failed(step_on("cannot flush", bin->get()), denied).error().message,
              "cannot flush " + real + "/bin: Permission denied (os error 13)");
    // A success passes through and the step text is not used.
    EXPECT_TRUE(step_result("cannot create x", sys::SysResult<void>{}));
}

TEST(PlainNames, NameAndRelativePathRules) {
    struct Case {
        const char* text;
        // Whether the text can stand as a single directory entry, which rules out slashes, dots
        // alone, and a dot or space at the end.
        bool name;
        // Looser than a name in some ways: "a//b", "a/./b" and "name." pass. A leading "/" or
        // "./", a ".." component, a colon and a backslash are refused.
        bool relative;
    } cases[] = {
        {"vesk", true, true},
        {".vesk-setup-system", true, true},
        {"1.0.52", true, true},
        {"a\tb", true, true},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a/b", false, true},
        {"a//b", false, true},
        {"a/./b", false, true},
        {"a/", false, true},
        {"/a", false, false},
        {"./a", false, false},
        {"a/../b", false, false},
        {"a:b", false, false},
        {"a\\b", false, false},
        {"name.", false, true},
        {"name ", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_plain_name(c.text), c.name) << "'" << c.text << "'";
        EXPECT_EQ(is_plain_relative_path(c.text), c.relative) << "'" << c.text << "'";
    }
}

TEST(PrefixStage, NameAndAllocation) {
    std::string stage = prefix_stage_name("vesk");
    // The digest text starts with the 7 characters "sha256:", which substr drops, leaving 64 hex
    // digits. With the 14 characters in front that makes 78.
    EXPECT_EQ(stage, ".quarn-prefix-" + sha256_digest_text("vesk").substr(7));
    EXPECT_EQ(stage.size(), 78u);
    EXPECT_TRUE(check_prefix_allocation("vesk", stage));
    // The stage name is derived from the prefix name, so one made for "vesk" does not fit "other".
    EXPECT_FALSE(check_prefix_allocation("other", stage));
    // The stage matches its name here, but "a/b" is no plain name and is refused for that alone.
    EXPECT_FALSE(check_prefix_allocation("a/b", prefix_stage_name("a/b")));
}

TEST(OpenPrefixDirectory, ParentFollowedFinalComponentNot) {
    TempDir tmp;
    testing::make_dirs(tmp.join("real/prefix"));
    // "via" is a link to the parent and may be followed; "link" points at the prefix itself and
    // may not.
    testing::make_symlink(tmp.join("real"), tmp.join("via"));
    testing::make_symlink(tmp.join("real/prefix"), tmp.join("link"));
    testing::write_file(tmp.join("file"), "x");

    EXPECT_TRUE(open_prefix_directory(tmp.join("via/prefix")));  // link in the parent part
    EXPECT_TRUE(open_prefix_directory(tmp.join("real/prefix/")));
    EXPECT_TRUE(open_prefix_directory(tmp.join("real/prefix/.")));
    struct Case {
        std::string path;
        std::string refusal;  // empty: the inconsistency, no system call having failed
    } cases[] = {
        {"/", ""},
        {"", ""},
        {tmp.join("real/.."), ""},
        {"relative", "cannot open relative: No such file or directory (os error 2)"},  // its parent is empty
        {tmp.join("link"), ""},  // no directory at the name: the inconsistency, with the reason as source
        {tmp.join("file"), ""},
        {tmp.join("missing"), "cannot open " + tmp.join("missing") + ": No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto fd = open_prefix_directory(c.path);
        ASSERT_FALSE(fd) << c.path;
        // Only the message is compared, because these cases differ in the source: a link or a file
        // has one, while "/" has none.
        if (c.refusal.empty()) {
            EXPECT_EQ(fd.error().message, SOFTWARE_INCONSISTENCY_MESSAGE);
        } else {
            expect_inconsistency(fd.error(), true);
            EXPECT_EQ(fd.error().message, c.refusal);
        }
    }
}

TEST(OpenChildDirectory, AbsentFileAndIdentity) {
    TempDir tmp;
    testing::make_dirs(tmp.join("bin"));
    testing::write_file(tmp.join("file"), "x");
    testing::make_symlink(tmp.join("bin"), tmp.join("link"));
    auto root = sys::open(tmp.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(root);

    // Absence is a success holding an empty optional, so a caller has to test the result first and
    // then the value.
    auto missing = open_child_directory(root->get(), "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // Something is there but it is no directory. The link is refused even though it leads to a
    // real one, because the last component is not followed.
    for (const char* name : {"file", "link"}) {
        auto refused = open_child_directory(root->get(), name);
        ASSERT_FALSE(refused) << name;
        expect_inconsistency(refused.error(), true);
    }

    auto bin = open_child_directory(root->get(), "bin");
    ASSERT_TRUE(bin && *bin);
    auto identity = read_fd_identity((*bin)->get());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(child_directory_identity(root->get(), "bin", *identity));
    // The next inode number on the same device stands for another directory having taken the name.
    auto other = child_directory_identity(root->get(), "bin", Identity{identity->device, identity->inode + 1});
    ASSERT_FALSE(other);
    expect_inconsistency(other.error(), false);
    // Here a missing name is a failed check without a source, unlike in open_child_directory,
    // because the caller claims to know the directory.
    auto absent = child_directory_identity(root->get(), "missing", *identity);
    ASSERT_FALSE(absent);
    expect_inconsistency(absent.error(), false);
}

TEST(RemoveChildDirectory, OnlyTheProvedEmptyDirectory) {
    TempDir tmp;
    testing::make_dirs(tmp.join("stage"));
    testing::write_file(tmp.join("full/file"), "x");
    testing::make_dirs(tmp.join("target"));
    auto root = sys::open(tmp.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(root);
    // Reads the identity of the entry itself, not of a link's target. ASSERT cannot be used in a
    // lambda that returns a value, so a failure is recorded and an empty identity returned.
    auto identity_of_name = [&](const std::string& name) {
        auto st = sys::fstatat(root->get(), name, AT_SYMLINK_NOFOLLOW);
        EXPECT_TRUE(st) << name;
        return st ? identity_of(*st) : Identity{};
    };
    // Taken before the rename below. Device and inode stay with the directory, so this identity
    // follows it to the name "moved".
    const Identity stage = identity_of_name("stage");
    const Identity full = identity_of_name("full");

    // Another directory now under the name, or a link to the proved one: nothing removed.
    ASSERT_EQ(::rename(tmp.join("stage").c_str(), tmp.join("moved").c_str()), 0);
    // The first directory still exists as "moved", so the new one cannot have received its inode
    // and must fail the comparison.
    testing::make_dirs(tmp.join("stage"));
    expect_inconsistency(remove_child_directory(root->get(), "stage", stage).error(), false);
    // The link leads to the very directory that was proved, yet the entry under that name is the
    // link, so the identity does not match.
    testing::make_symlink("moved", tmp.join("link"));
    expect_inconsistency(remove_child_directory(root->get(), "link", stage).error(), false);
    EXPECT_TRUE(testing::exists(tmp.join("moved")));
    EXPECT_TRUE(testing::exists(tmp.join("stage")));

    // The identity fits, so the call gets as far as the removal, which the system refuses; hence
    // an error with a source.
    expect_inconsistency(remove_child_directory(root->get(), "full", full).error(), true);  // not empty
    EXPECT_TRUE(testing::exists(tmp.join("full/file")));
    expect_inconsistency(remove_child_directory(root->get(), "gone", stage).error(), true);

    // Name and identity agree again and the directory is empty, so it goes, although it was proved
    // under its earlier name.
    EXPECT_TRUE(remove_child_directory(root->get(), "moved", stage));
    EXPECT_FALSE(testing::exists(tmp.join("moved")));
}

TEST(OpenSubdirectory, StaysBeneathItsDirectory) {
    TempDir tmp;
    testing::make_dirs(tmp.join("base/a/b"));
    testing::make_dirs(tmp.join("outside"));
    // One link leads out of the base and the other stays inside it, so that both kinds can be
    // tried.
    testing::make_symlink("../outside", tmp.join("base/out"));
    testing::make_symlink("a", tmp.join("base/in"));
    auto base = sys::open(tmp.join("base"), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(base);
    // With the kernel's beneath-resolution, and component by component where it is missing.
    for (bool without_openat2 : {false, true}) {
        // A nonzero return makes the named call fail with that errno, and 0 lets it through.
        // ENOSYS on openat2 forces the stepwise way in the second round, which must give the same
        // answers.
        testing::ScopedFaultHook hook([without_openat2](std::string_view op, std::string_view) {
            return without_openat2 && op == "openat2" ? ENOSYS : 0;
        });
        // Doubled or trailing slashes and "." components do not change where a path leads, so they
        // are accepted.
        EXPECT_TRUE(open_subdirectory(base->get(), "a/b"));
        EXPECT_TRUE(open_subdirectory(base->get(), "a//b/"));
        EXPECT_TRUE(open_subdirectory(base->get(), "./a/./b"));
        // "in" is refused although its target lies beneath the base, so links are not followed at
        // all. A missing directory is an error here, not an empty result as in
        // open_child_directory.
        for (const std::string& path : {std::string("../outside"), std::string("out/x"), std::string("in"),
                                        std::string("a/../../outside"), tmp.join("outside"), std::string("missing")}) {
            EXPECT_FALSE(open_subdirectory(base->get(), path)) << path << " stepwise=" << without_openat2;
        }
    }
}

TEST(FsyncDirectory, FlushesAndReportsFailure) {
    TempDir tmp;
    auto root = sys::open(tmp.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(root);
    EXPECT_TRUE(fsync_directory(root->get()));
    // Installed only after the real flush above has succeeded; from here to the end of the test,
    // fsync fails with EIO.
    testing::ScopedFaultHook hook([](std::string_view op, std::string_view) { return op == "fsync" ? EIO : 0; });
    auto failed = fsync_directory(root->get());
    ASSERT_FALSE(failed);
    expect_inconsistency(failed.error(), true);
}

TEST(TemporaryToken, CounterIncreasesByOne) {
    auto first = unique_temporary_token();
    auto second = unique_temporary_token();
    ASSERT_TRUE(first && second);
    // Reads the digits after the last dash, so a token ending in "-7" gives 7.
    auto counter = [](const std::string& token) { return std::stoull(token.substr(token.rfind('-') + 1)); };
    // Holds only if nothing else in the process takes a token between the two calls.
    EXPECT_EQ(counter(*second), counter(*first) + 1);
    EXPECT_TRUE(first->starts_with(std::to_string(sys::getpid()) + "-"));
    EXPECT_NE(*first, *second);
}

TEST(IdentityText, CompactDeviceThenInode) {
    // Starts non-empty to show that the text is appended and not assigned. The inode is the
    // largest 64-bit value, which a signed or floating-point conversion would spoil.
    std::string out = "x";
    encode_identity(Identity{64769, 18446744073709551615ull}, out);
    EXPECT_EQ(out, "x{\"device\":64769,\"inode\":18446744073709551615}");
}

}  // namespace
}  // namespace vss::core::software::prefix_access_test
