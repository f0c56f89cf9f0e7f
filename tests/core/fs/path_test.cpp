/*
 * Checks the path helpers on text alone: splitting off parent and name, normalising, joining, and
 * telling what lies below a directory.
 */
#include "core/fs/path.hpp"

#include <gtest/gtest.h>

namespace vss::core::path_test {
namespace {

TEST(Path, ParentFileNameAndNormalForm) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
        std::optional<std::string> name;
        const char* normalized;
    };
    // Repeated slashes and inner or trailing dots vanish, but a leading dot stays. A final .. is
    // kept and has no file name, since dropping it with its parent could be wrong across a
    // symbolic link.
    const Case cases[] = {
        {"/", std::nullopt, std::nullopt, "/"},
        {"", std::nullopt, std::nullopt, ""},
        {"/a", "/", "a", "/a"},
        {"a", "", "a", "a"},
        {"/a//b/", "/a", "b", "/a/b"},
        {"/a/./b", "/a", "b", "/a/b"},
        {"/a/..", "/a", std::nullopt, "/a/.."},
        {"./a", ".", "a", "./a"},
        {"/a/b/.", "/a", "b", "/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent_path(c.path), c.parent);
        EXPECT_EQ(file_name(c.path), c.name);
        EXPECT_EQ(normalized_path(c.path), c.normalized);
    }
}

TEST(Path, JoinBelowAndComponentsBelow) {
    EXPECT_EQ(join_path("/t", "a"), "/t/a");
    EXPECT_EQ(join_path("/", "a"), "/a");
    EXPECT_EQ(join_path("", "a"), "a");
    EXPECT_TRUE(lies_below("skills/a", "skills"));
    EXPECT_FALSE(lies_below("skills", "skills"));
    // A shared prefix is not enough; a slash must follow it.
    EXPECT_FALSE(lies_below("skills-x/a", "skills"));
    EXPECT_FALSE(lies_below("skillsa", "skills"));

    auto below = components_below("/t/", "/t//a/b");
    ASSERT_TRUE(below);
    EXPECT_EQ(*below, (std::vector<std::string_view>{"a", "b"}));
    // Not below gives no value, while the directory itself gives an empty list.
    EXPECT_FALSE(components_below("/t", "/tx/a"));
    EXPECT_TRUE(components_below("/t", "/t")->empty());
}

}  // namespace
}  // namespace vss::core::path_test
