/*
 * Checks which relative paths a durable record may hold, and the exact error for the rest.
 */
#include "core/state/durable_relative_path.hpp"

#include <gtest/gtest.h>

namespace vss::core::durable_relative_path_test {
namespace {

TEST(DurableRelativePath, Rule) {
    for (std::string ok : {"AGENTS.md", "skills/a/SKILL.md", "...", ".hidden/x"}) {
        EXPECT_TRUE(validate_durable_relative_path(ok)) << ok;
    }
    // The explicit length 3 keeps the embedded NUL, which would otherwise end the string at "a".
    // Names such as "..." pass because just whole "." and ".." components are refused.
    for (std::string bad : std::initializer_list<std::string>{"", "/abs", "a/", "a//b", "./a", "a/../b", "..", "a\\b", std::string("a\0b", 3)}) {
        auto r = validate_durable_relative_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(r.error().message, "invalid relative path in a durable record: " + bad);
    }
}

}  // namespace
}  // namespace vss::core::durable_relative_path_test
