#include "core/fs/status_beneath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/sys/confinement.hpp"
#include "core/sys/sys.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::status_beneath_test {
namespace {

using testing::make_dirs;
using testing::write_file;

// Every answer is the one a lookup of the whole path gives, whether the root is held
// (names below it reached one directory at a time) or not: the same kind and inode, or the
// same error, also for links at and on the way to a path, a file where a directory would
// be, names that are not there and a directory given up between two lookups.
TEST(StatusBeneath, AnswersAsALookupOfTheWholePath) {
    testing::TempDir dir;
    const std::string root = dir.join("t");
    make_dirs(root + "/a/b");
    make_dirs(dir.join("outside/b"));
    write_file(root + "/top", "x", 0644);
    write_file(root + "/a/one", "1", 0644);
    write_file(root + "/a/two", "2", 0600);
    write_file(root + "/a/b/deep", "d", 0644);
    write_file(dir.join("outside/b/deep"), "o", 0644);
    ASSERT_EQ(::symlink("one", (root + "/a/link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.join("outside").c_str(), (root + "/via").c_str()), 0);
    const std::vector<std::string> paths{"top",        "a",        "a/one",      "a/two",   "a/link", "a/missing",
                                         "a/b",        "a/b/deep", "a/b/none",   "via",     "via/b",  "via/b/deep",
                                         "top/x",      "none/x",   "a/one/x",    "a/link/x", "a/two",  "top"};
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        sys::ConfinedHold hold;
        if (held) {
            auto h = sys::hold_directory(root);
            ASSERT_TRUE(h);
            hold = *h;
        }
        StatusBeneath status(root);
        for (const std::string& relative : paths) {
            SCOPED_TRACE(relative);
            auto expected = sys::lstat(root + "/" + relative);
            auto got = status.lstat(relative);
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (expected) {
                EXPECT_EQ(got->st_ino, expected->st_ino);
                EXPECT_EQ(got->st_mode, expected->st_mode);
            } else {
                EXPECT_EQ(got.error().err, expected.error().err);
                EXPECT_EQ(got.error().path, expected.error().path);
            }
        }
    }
}

}  // namespace
}  // namespace vss::core::status_beneath_test
