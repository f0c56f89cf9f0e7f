/*
 * Builds a tree holding one link to a directory and one to a file outside it, then compares a
 * snapshot of the outside with the one taken before each removal, so a followed link shows as a
 * changed snapshot.
 */
#include "core/fs/remove_tree.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::remove_tree_test {
namespace {

using testing::exists;
using testing::snapshot_tree;
using testing::TempDir;

TEST(RemoveTree, RemovesLinksThemselvesAndNeverWhatTheyPointTo) {
    TempDir dir;
    testing::write_file(dir.join("outside/keep.txt"), "mine");
    testing::write_file(dir.join("tree/a/b/file"), "x");
    testing::make_symlink(dir.join("outside"), dir.join("tree/a/to-outside"));
    testing::make_symlink(dir.join("outside/keep.txt"), dir.join("tree/to-file"));
    const auto outside = snapshot_tree(dir.join("outside"));

    ASSERT_TRUE(remove_tree(dir.join("tree")));
    EXPECT_FALSE(exists(dir.join("tree")));
    EXPECT_EQ(snapshot_tree(dir.join("outside")), outside);

    testing::make_symlink(dir.join("outside"), dir.join("link"));
    ASSERT_TRUE(remove_tree(dir.join("link")));
    EXPECT_FALSE(exists(dir.join("link")));
    EXPECT_EQ(snapshot_tree(dir.join("outside")), outside);

    // Removing a path where nothing stands succeeds, so a caller need not look for it first.
    EXPECT_TRUE(remove_tree(dir.join("absent")));
}

}  // namespace
}  // namespace vss::core::remove_tree_test
