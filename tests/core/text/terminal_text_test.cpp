/*
 * Pins down how text is made harmless to print: bytes a terminal could act on, and bytes that are
 * not valid UTF-8, become \x and two hex digits, while other text passes unchanged. The shell form
 * adds quoting before that escaping.
 */
#include "core/text/terminal_text.hpp"

#include <gtest/gtest.h>

namespace vss::core::text::terminal_text_test {
namespace {

struct Case {
    const char* what;
    // A std::string, not a C string, because one input holds a NUL and is built with its length of
    // 9.
    std::string in;
    std::string shown;
};

TEST(EscapedForTerminal, ShowsWhatATerminalWouldActOnAndKeepsTheRest) {
    const Case cases[] = {
        {"plain ASCII and UTF-8", "caf\u00e9 \u2014 \u65e5\u672c \U0001F600 ~!", "caf\u00e9 \u2014 \u65e5\u672c \U0001F600 ~!"},
        {"a backslash not before x", "C:\\dir\\n \\u{1b} \\", "C:\\dir\\n \\u{1b} \\"},
        {"a backslash before x, as an escaped text has it", "a\\x1b", "a\\x1b"},
        {"CSI", "a\x1b[2Jb", "a\\x1b[2Jb"},
        {"OSC ended by BEL", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"line feed, tab, return, NUL", std::string("a\nb\tc\rd\0e", 9), "a\\x0ab\\x09c\\x0dd\\x00e"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI as UTF-8", "a\xc2\x9b" "2J", "a\\xc2\\x9b2J"},
        {"first and last C1, then U+00A0", "\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
        {"a lone C1 byte", "a\x9b" "b", "a\\x9bb"},
        {"bytes that are not UTF-8", "\xff\xc0\xaf", "\\xff\\xc0\\xaf"},
        {"a sequence cut short, then ASCII", "\xe2\x82" "x", "\\xe2\\x82x"},
        {"a surrogate's encoding", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"an overlong form", "\xe0\x80\x80", "\\xe0\\x80\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut at the end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escaped_for_terminal(c.in), c.shown) << c.what;
        // Escaping must be idempotent: ESC becomes the four plain characters \x1b, and a backslash
        // is itself never escaped, so a second pass finds nothing to change.
        EXPECT_EQ(escaped_for_terminal(c.shown), c.shown) << c.what << ", escaped again";
    }
}

TEST(ShellWordForTerminal, QuotesForTheShellThenEscapes) {
    EXPECT_EQ(shell_word_for_terminal("/srv/plain-dir"), "/srv/plain-dir");
    // A single quote cannot stand inside single quotes, so the word is closed, \' added and the
    // quotes reopened.
    EXPECT_EQ(shell_word_for_terminal("/srv/it's a dir"), "'/srv/it'\\''s a dir'");
    EXPECT_EQ(shell_word_for_terminal("/srv/a\x1b]0;x\x07"), "'/srv/a\\x1b]0;x\\x07'");
}

}  // namespace
}  // namespace vss::core::text::terminal_text_test
