/*
 * Checks how text is quoted for messages: control, invisible and combining characters and invalid
 * bytes become visible escapes, while ordinary accented letters, CJK and emoji stay as they are.
 */
#include "protocol/bundle/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vss::protocol::quoted_text_test {
namespace {

TEST(QuotedText, EscapesWhatWouldHideOrFakeSomething) {
    // The explicit length 8 keeps the trailing zero byte, which a plain literal would lose.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain/path.md", R"("plain/path.md")"},
        {"q\"b\\", R"("q\"b\\")"},
        {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
        {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
        {"no\u00a0break zero\u200bwidth \u2028", R"("no\u{a0}break zero\u{200b}width \u{2028}")"},
        {"e\u0301", R"("e\u{301}")"},
        {"\u00e9t\u00e9 \u65e5\u672c \U0001F600", "\"\u00e9t\u00e9 \u65e5\u672c \U0001F600\""},
        {"bad\xff", R"("bad\u{fffd}")"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_form(text), expected);
    // Only the delimiter in use is escaped, so a double quote stays bare between single quotes.
    EXPECT_EQ(quoted_char_form("'"), R"('\'')");
    EXPECT_EQ(quoted_char_form("\""), R"('"')");
    EXPECT_EQ(quoted_char_form("|"), "'|'");
}

}  // namespace
}  // namespace vss::protocol::quoted_text_test
