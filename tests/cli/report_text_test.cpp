/*
 * Checks the text helpers for reports: shortening digests, showing a backup reference and wrapping
 * words. The inputs sit on the edges, where a byte count and a character count part or a word does
 * not fit a line.
 */
#include "cli/report_text.hpp"

#include <gtest/gtest.h>

namespace vss::cli::report_text_test {
namespace {

TEST(ReportText, ShortDigestKeepsNineteenBytesOnACharacterBoundary) {
    const std::string digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The seven bytes of "sha256:" and twelve digits make the nineteen that are kept; no ellipsis
    // is added.
    EXPECT_EQ(short_digest(digest), "sha256:0123456789ab");
    EXPECT_EQ(short_digest("sha256:0123456789ab"), "sha256:0123456789ab");
    EXPECT_EQ(short_digest("short"), "short");
    // Byte 19 inside a character: the whole text.
    const std::string split = "sha256:0123456789a\xC3\xA9z";
    EXPECT_EQ(short_digest(split), split);
}

// A null member and a missing one must read the same.
TEST(ReportText, BackupRefTextIsTheStringOrNone) {
    using core::json::make_object;
    EXPECT_EQ(backup_ref_text(make_object({{"backup_ref", "slot-000000000003"}})), "slot-000000000003");
    EXPECT_EQ(backup_ref_text(make_object({{"backup_ref", nullptr}})), "(none)");
    EXPECT_EQ(backup_ref_text(make_object({{"other", "x"}})), "(none)");
}

TEST(ReportText, WrapsWordsGreedilyAtSeventyTwoCharacters) {
    std::string nine_letter_words;
    for (int i = 0; i < 20; ++i) nine_letter_words += "abcdefghi ";  // 200 characters
    std::vector<std::string> lines = wrap_words(nine_letter_words, 72);
    // Twenty words split into seven, seven and six.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 69u);  // seven words; an eighth would make 79
    for (const std::string& line : lines) EXPECT_LE(line.size(), 72u);

    const std::string long_word(80, 'x');
    // A word longer than the width gets a line of its own and is not cut.
    EXPECT_EQ(wrap_words("a " + long_word + " b", 72), (std::vector<std::string>{"a", long_word, "b"}));
    EXPECT_TRUE(wrap_words(" \n ", 72).empty());
    // Counted in characters, not bytes: 36 two-byte characters and 35 more fit on one line.
    std::string wide;
    for (int i = 0; i < 36; ++i) wide += "\xC3\xA9";
    std::vector<std::string> mixed = wrap_words(wide + " " + std::string(35, 'y'), 72);
    // 36 + 1 + 35 is exactly 72 characters but 108 bytes, so counting bytes would break the line.
    EXPECT_EQ(mixed.size(), 1u);
    EXPECT_EQ(wrap_words("one  two\tthree", 72), (std::vector<std::string>{"one two three"}));
}

}  // namespace
}  // namespace vss::cli::report_text_test
