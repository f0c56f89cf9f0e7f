/*
 * Feeds JSON texts to parse and checks what comes back: the value tree, the error's message and
 * offset, or the data parse writes through pointers in ReadOptions. Each test builds its own input
 * and options, so the tests share no state and can run in any order. Settings travel with the
 * single call, which lets one text be accepted under one set of options and refused under another.
 * Where the order of members matters, the tree is turned back into text with to_compact and
 * compared whole.
 */
#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/writer.hpp"
#include "support/files.hpp"
#include "support/testdata.hpp"

namespace vss::core::json::reader_test {
namespace {

TEST(JsonReader, ConformanceSuite) {
    VSS_REQUIRE_TESTDATA("JSONTestSuite/test_parsing");
    namespace fs = std::filesystem;
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(testing::testdata_dir() + "/JSONTestSuite/test_parsing")) {
        std::string name = entry.path().filename().string();
        std::string text = testing::read_file(entry.path().string());
        auto result = parse(text);
        ++seen;
        if (name.starts_with("y_")) {
            // The streamed error is evaluated only when the expectation fails, which is just when
            // result holds an error.
            EXPECT_TRUE(result.has_value()) << name << ": " << result.error().message;
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(result.has_value()) << name << " was accepted";
        }
        // i_ cases may go either way; reaching here means no crash or hang.
    }
    // Without this, an empty directory would pass with nothing parsed.
    EXPECT_GT(seen, 0u);
}

// An integer outside the 64-bit ranges becomes floating instead of an error: 18446744073709551615
// is still unsigned, one more is not. A fraction or exponent gives floating even for a whole value
// such as 3e0, and so does -0, whose sign no integer could keep.
TEST(JsonReader, NumberForms) {
    struct Case {
        const char* text;
        Kind kind;
    } cases[] = {
        {"0", Kind::unsigned_integer},
        {"18446744073709551615", Kind::unsigned_integer},
        {"18446744073709551616", Kind::floating},
        {"-1", Kind::negative_integer},
        {"-9223372036854775808", Kind::negative_integer},
        {"-9223372036854775809", Kind::floating},
        {"-0", Kind::floating},
        {"1.0", Kind::floating},
        {"3e0", Kind::floating},
        {"1E2", Kind::floating},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    EXPECT_EQ(*parse("-9223372036854775808")->as_i64(), INT64_MIN);
    EXPECT_EQ(*parse("18446744073709551615")->as_u64(), UINT64_MAX);
    EXPECT_FALSE(parse("1e400"));  // no finite value
}

TEST(JsonReader, OptionsPerUse) {
    ReadOptions refuse;
    refuse.duplicates = Duplicates::refuse;
    ReadOptions last;
    last.duplicates = Duplicates::last_wins;
    ReadOptions few;
    few.max_values = 3;

    auto kept = parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(kept);
    // By default both members named "a" stay in the object.
    EXPECT_EQ(kept->as_object()->size(), 2u);

    auto dup = parse(R"({"a":1,"a":2})", refuse);
    ASSERT_FALSE(dup);
    // Columns count from 1, and column 7 is the comma before the repeated name, whose opening
    // quote is at column 8.
    EXPECT_EQ(dup.error().message, "duplicate field `a` at line 1 column 7");

    auto collapsed = parse(R"({"a":1,"b":0,"a":2})", last);
    ASSERT_TRUE(collapsed);
    // The last value moves into the place of the first occurrence, so "a" still comes before "b".
    EXPECT_EQ(to_compact(*collapsed), R"({"a":2,"b":0})");

    // The array counts as a value too: [1,2] makes three, just at the limit, and [1,2,3] makes
    // four.
    EXPECT_TRUE(parse("[1,2]", few));
    EXPECT_FALSE(parse("[1,2,3]", few));

    const char* jsonc = "// lead\n{\"a\": [1, 2,], /* mid */ \"b\": 3,}\n";
    EXPECT_FALSE(parse(jsonc));
    auto with_comments = parse(jsonc, jsonc_options());
    ASSERT_TRUE(with_comments);
    EXPECT_EQ(to_compact(*with_comments), R"({"a":[1,2],"b":3})");
    EXPECT_FALSE(parse("/* open", jsonc_options()));

    EXPECT_FALSE(parse("{} x"));
    EXPECT_TRUE(parse(" {} \n\t"));
}

// A wide object is checked for repeated names in linear time: each of three reads of
// 160,000 names makes fewer comparisons of names than there are names (a scan of every
// earlier member per name would make nearly 13 billion), and a repeat far from its first
// occurrence is still found.
TEST(JsonReader, RepeatedNamesOfAWideObjectAreFoundQuickly) {
    constexpr std::size_t COUNT = 160'000;
    // The closing brace is left off so that each read below can append its own ending.
    std::string text = "{";
    for (std::size_t i = 0; i < COUNT; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    std::size_t comparisons = 0;
    ReadOptions refuse;
    refuse.duplicates = Duplicates::refuse;
    refuse.name_comparisons = &comparisons;
    ReadOptions last;
    last.duplicates = Duplicates::last_wins;
    last.name_comparisons = &comparisons;

    auto distinct = parse(text + "}", refuse);
    auto collapsed = parse(text + ",\"k7\":-1,\"k150000\":-2}", last);
    auto refused = parse(text + ",\"k150000\":-2}", refuse);

    // One counter serves all three reads, hence the bound of 3 * 160,000 = 480,000.
    EXPECT_LT(comparisons, 3 * COUNT);
    ASSERT_TRUE(distinct);
    EXPECT_EQ(distinct->as_object()->size(), COUNT);
    ASSERT_TRUE(collapsed);
    ASSERT_EQ(collapsed->as_object()->size(), COUNT);
    // Names were written in order from k0, so k7 sits at index 7; the repeat at the end changes
    // its value, not its place.
    EXPECT_EQ(to_compact((*collapsed->as_object())[7].value), "-1");
    EXPECT_EQ(to_compact((*collapsed->as_object())[150000].value), "-2");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("duplicate field `k150000`")) << refused.error().message;
}

TEST(JsonReader, NestingLimitIsEnforcedInsideTheParser) {
    std::string ok(127, '[');
    ok += std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    std::string deep(128, '[');
    deep += std::string(128, ']');
    auto refused = parse(deep);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("recursion limit exceeded"), std::string::npos);

    // A million brackets is refused at once, without deep recursion: at the bracket past
    // the limit, and a limit asked beyond the reader's own ceiling stops at the ceiling.
    std::string huge(1000000, '[');
    auto at_limit = parse(huge);
    ASSERT_FALSE(at_limit);
    // Offsets count from 0, so 127 is the 128th bracket, the first one past the default limit.
    EXPECT_EQ(at_limit.error().offset, 127u);
    ReadOptions generous;
    generous.max_depth = 100000000;
    auto at_ceiling = parse(huge, generous);
    ASSERT_FALSE(at_ceiling);
    // The 1024th bracket is refused although max_depth exceeds the million brackets given.
    EXPECT_EQ(at_ceiling.error().offset, 1023u);
}

TEST(JsonReader, StringsAndUnicode) {
    auto v = parse(R"("\u00e9\ud83d\ude00\n\/")");
    ASSERT_TRUE(v);
    // The surrogate pair d83d de00 joins into the single code point U+1F600, four bytes in UTF-8.
    EXPECT_EQ(*v->as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
    EXPECT_FALSE(parse(R"("\ud800")"));     // lone surrogate has no UTF-8 form
    EXPECT_FALSE(parse("\"\xff\""));         // invalid UTF-8
    EXPECT_FALSE(parse("\"a\x01\""));        // raw control character
}

TEST(JsonReader, RootMemberSpans) {
    std::string text = "{ \"a\" : 1 , \"bb\": {\"x\": [2]} }";
    std::vector<RootMemberSpan> spans;
    ReadOptions options;
    options.root_spans = &spans;
    ASSERT_TRUE(parse(text, options));
    // Only members of the outermost object get a span; the nested "x" has none.
    ASSERT_EQ(spans.size(), 2u);
    // Spans are byte offsets into the text with an exclusive end: here the key begins at 2, at its
    // quote, and the value ends at 9.
    EXPECT_EQ(text.substr(spans[0].key_begin, spans[0].value_end - spans[0].key_begin), "\"a\" : 1");
    EXPECT_EQ(text.substr(spans[1].value_begin, spans[1].value_end - spans[1].value_begin), "{\"x\": [2]}");
}

}  // namespace
}  // namespace vss::core::json::reader_test
