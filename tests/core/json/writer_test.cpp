#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "support/files.hpp"
#include "support/testdata.hpp"

namespace vss::core::json::writer_test {
namespace {

bool contains_float(const Value& v) {
    if (v.kind() == Kind::floating) return true;
    if (const Array* a = v.as_array()) {
        for (const Value& item : *a) {
            if (contains_float(item)) return true;
        }
    }
    if (const Object* o = v.as_object()) {
        for (const Member& m : *o) {
            if (contains_float(m.value)) return true;
        }
    }
    return false;
}

std::string canonical(const std::string& text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    auto out = to_canonical(*v);
    EXPECT_TRUE(out) << text;
    return out ? *out : std::string();
}

TEST(CanonicalJson, KeysSortByUtf16CodeUnits) {
    // U+1F600 is the pair D83D DE00 and sorts below U+FB00 although its code point is larger.
    EXPECT_EQ(canonical("{\"\xEF\xAC\x80\":5,\"\xF0\x9F\x98\x80\":4,\"\xC3\xA9\":3,\"a\":2,\"B\":1}"),
              "{\"B\":1,\"a\":2,\"\xC3\xA9\":3,\"\xF0\x9F\x98\x80\":4,\"\xEF\xAC\x80\":5}");
    EXPECT_EQ(canonical(R"({"ab":1,"a":2,"":3})"), R"({"":3,"a":2,"ab":1})");
    // Member order of construction plays no part.
    Value x = make_object({{"b", 1}, {"a", 2}});
    Value y = make_object({{"a", 2}, {"b", 1}});
    EXPECT_EQ(*to_canonical(x), *to_canonical(y));
    EXPECT_EQ(*to_canonical(x), R"({"a":2,"b":1})");
}

TEST(CanonicalJson, StringEscapes) {
    std::string s("\x00\x1f\x7f/\xC3\xA9\"\\\b\t\n\f\r\x0b", 14);
    std::string out;
    write_canonical_json_string(s, out);
    EXPECT_EQ(out, "\"\\u0000\\u001f\x7f/\xC3\xA9\\\"\\\\\\b\\t\\n\\f\\r\\u000b\"");
}

TEST(CanonicalJson, IntegersOnly) {
    EXPECT_EQ(canonical("[3,-9223372036854775808,18446744073709551615,{}]"),
              "[3,-9223372036854775808,18446744073709551615,{}]");
    EXPECT_EQ(canonical("[{}]"), "[{}]");
    for (const char* text : {"3.0", "3e0", "-0", "18446744073709551616", R"([{"a":[{"b":1.5}]}])"}) {
        auto v = parse(text);
        ASSERT_TRUE(v) << text;
        auto out = to_canonical(*v);
        ASSERT_FALSE(out) << text;
        EXPECT_EQ(out.error().display(),
                  "integrity_mismatch: canonical JSON in this kernel is integer-only; a floating-point value has no "
                  "defined spelling here");
    }
}

// Repeated names keep their document order: the canonical text is a function of the value,
// a fixed point when read back and written again, and values that differ only in the
// order of a repeated name's members get different texts. Enough members that the sort
// cannot fall back on a small-range method that happens to be stable.
TEST(CanonicalJson, RepeatedNamesKeepDocumentOrder) {
    std::string text = "{";
    std::string expected_a;
    for (int i = 0; i < 64; ++i) {
        if (i > 0) text += ',';
        text += (i % 3 == 0 ? "\"b\":" : "\"a\":") + std::to_string(i);
        if (i % 3 != 0) expected_a += (expected_a.empty() ? "" : ",") + std::string("\"a\":") + std::to_string(i);
    }
    text += "}";
    const std::string once = canonical(text);
    EXPECT_TRUE(once.starts_with("{" + expected_a + ",\"b\":0,\"b\":3,")) << once;
    EXPECT_EQ(canonical(once), once);

    EXPECT_NE(canonical(R"({"a":1,"z":0,"a":2})"), canonical(R"({"a":2,"z":0,"a":1})"));
    EXPECT_EQ(canonical(R"({"z":0,"a":1,"a":2})"), R"({"a":1,"a":2,"z":0})");
}

// The public canonicalization cases: key order and strings as they are; inputs with
// floating-point numbers must be refused.
TEST(CanonicalJson, ConformanceCases) {
    VSS_REQUIRE_TESTDATA("json-canonicalization/testdata/input");
    namespace fs = std::filesystem;
    std::string base = testing::testdata_dir() + "/json-canonicalization/testdata/";
    for (const auto& entry : fs::directory_iterator(base + "input")) {
        std::string name = entry.path().filename().string();
        auto v = parse(testing::read_file(entry.path().string()));
        ASSERT_TRUE(v) << name;
        bool has_float = contains_float(*v);
        auto out = to_canonical(*v);
        if (has_float) {
            EXPECT_FALSE(out) << name;
            continue;
        }
        ASSERT_TRUE(out) << name;
        EXPECT_EQ(*out, testing::read_file(base + "output/" + name)) << name;
    }
}

TEST(CompactJson, KeepsMemberOrderAndFloatForms) {
    auto v = parse(R"({"z":[1.0,0.5,1e20,1.5e-7,-0.0,100,-3],"a":"\u2028"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_compact(*v), "{\"z\":[1.0,0.5,1e20,1.5e-7,-0.0,100,-3],\"a\":\"\xE2\x80\xA8\"}");
}

// The pieces a stream hands over, joined, and the sink's calls.
struct Gathered {
    std::vector<std::string> pieces;
    std::string joined() const {
        std::string all;
        for (const std::string& p : pieces) all += p;
        return all;
    }
};

// Takes every piece; with `taken`, refuses every piece after that many.
CompactStream::Sink gathering(Gathered& into, std::size_t taken = SIZE_MAX) {
    return [&into, taken](std::string_view piece) {
        into.pieces.emplace_back(piece);
        return into.pieces.size() <= taken;
    };
}

// A stream given a whole value writes what write_compact writes, whatever the nesting.
TEST(CompactStream, WritesTheBytesOfTheCompactWriter) {
    const std::vector<std::string> cases = {
        R"(null)",
        R"("a \"quoted\" \\ line\n\u0001")",
        R"([])",
        R"({})",
        R"([[],{},[{}],{"a":[]}])",
        R"({"z":[1.0,-3,18446744073709551615,true,false,null],"a":{"b":{"c":"\u2028"}},"a":1})",
    };
    for (const std::string& text : cases) {
        auto v = parse(text);
        ASSERT_TRUE(v) << text;
        Gathered got;
        CompactStream out(gathering(got));
        out.value(*v);
        EXPECT_TRUE(out.finish()) << text;
        EXPECT_EQ(got.joined(), to_compact(*v)) << text;
    }
}

// Members and elements given one by one, mixed with whole values, are separated as in
// the whole value's text.
TEST(CompactStream, PiecewiseCallsSeparateAsTheWholeValue) {
    Gathered got;
    CompactStream out(gathering(got));
    out.begin_object();
    out.key("list");
    out.begin_array();
    out.string("a");
    out.value(Value(2));
    out.begin_object();
    out.end();
    out.begin_array();
    out.end();
    out.end();
    out.key("empty");
    out.begin_array();
    out.end();
    out.key("k\"ey");
    out.value(make_object({{"x", nullptr}}));
    out.end();
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(got.joined(), R"({"list":["a",2,{},[]],"empty":[],"k\"ey":{"x":null}})");
}

// A large answer leaves in bounded pieces and arrives whole; once the sink refuses a
// piece it is given nothing more, and the stream reports the failure.
TEST(CompactStream, ALargeValueLeavesInBoundedPieces) {
    Array items;
    for (int i = 0; i < 20000; ++i) items.emplace_back("element " + std::to_string(i) + std::string(20, 'x'));
    const Value large(std::move(items));
    const std::string whole = to_compact(large);
    ASSERT_GT(whole.size(), 4 * CompactStream::CHUNK);

    Gathered got;
    CompactStream out(gathering(got));
    out.value(large);
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(got.joined(), whole);
    EXPECT_GE(got.pieces.size(), 4u);
    for (const std::string& piece : got.pieces) EXPECT_LE(piece.size(), CompactStream::CHUNK + 64);

    Gathered refused;
    CompactStream failing(gathering(refused, 1));
    failing.value(large);
    EXPECT_FALSE(failing.finish());
    EXPECT_EQ(refused.pieces.size(), 2u);  // the one taken and the one refused
    EXPECT_EQ(refused.pieces[0], whole.substr(0, refused.pieces[0].size()));
}

TEST(PrettyJson, TwoSpaceIndentation) {
    auto v = parse(R"({"a":[1,{"b":[]}],"c":{}})");
    EXPECT_EQ(to_pretty(*v), "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
}

TEST(JsonValue, StructuralEquality) {
    EXPECT_EQ(*parse(R"({"a":1,"b":[true]})"), *parse(R"({"b":[true],"a":1})"));
    EXPECT_NE(*parse("1"), *parse("1.0"));
    EXPECT_NE(*parse("[1,2]"), *parse("[2,1]"));
    EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1,"a":1})"));
}

TEST(Utf8, LossyReplacesEachIllFormedSubpart) {
    EXPECT_EQ(lossy_utf8("ok"), "ok");
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one maximal subpart, one replacement.
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
    // E0 80: 80 cannot follow E0, so two replacements.
    EXPECT_EQ(lossy_utf8("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_EQ(utf8_length("--bundle \xE2\x80\xA6"), 10u);
}

}  // namespace
}  // namespace vss::core::json::writer_test
