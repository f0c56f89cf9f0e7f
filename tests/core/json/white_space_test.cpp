#include <gtest/gtest.h>

#include "core/json/utf8.hpp"

namespace vss::core::json::white_space_test {
namespace {

TEST(WhiteSpace, SplitsAndTrimsAtUnicodeWhiteSpace) {
    // U+00A0, U+2003 and U+3000 are white space; U+200B (zero width space) is not.
    const std::string text = " \t one\xC2\xA0two\xE2\x80\x83\n three\xE2\x80\x8B" "four\xE3\x80\x80";
    std::vector<std::string_view> words = split_white_space(text);
    EXPECT_EQ(words, (std::vector<std::string_view>{"one", "two", "three\xE2\x80\x8B" "four"}));
    EXPECT_EQ(trim_white_space(text), "one\xC2\xA0two\xE2\x80\x83\n three\xE2\x80\x8B" "four");
    EXPECT_TRUE(split_white_space(" \n\xC2\x85").empty());
    EXPECT_EQ(trim_white_space("\r\n\v\f"), "");
    EXPECT_EQ(trim_white_space("1.0.52\n"), "1.0.52");
}

}  // namespace
}  // namespace vss::core::json::white_space_test
