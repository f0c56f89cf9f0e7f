/*
 * Tests how decode_native_capture turns parsed JSON into a NativeCapture, and the exact message
 * for each kind of bad input. Text goes through the parse helper, then the decoder, and the
 * outcome is compared with a whole expected value or an error string. Both an object form and a
 * positional array form are covered.
 */
#include "protocol/plan/native_capture_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.hpp"

namespace vss::protocol::native_capture_reader_test {
namespace {

// Repeated members must reach the decoder, as they do in a plan read with every member kept.
core::json::Value parse(const std::string& text) {
    auto value = core::json::parse(text, {.duplicates = core::json::Duplicates::keep});
    // Not fatal: on bad JSON the test is marked failed and goes on with a default Value, so a
    // broken row also shows up in the decoding check that follows.
    EXPECT_TRUE(value) << text;
    return value ? *value : core::json::Value();
}

// Holds the same lists and digest as LISTS, so the two have to be changed together; only the base
// and the restore digest vary between cases.
NativeCapture capture(NativeBaseRoot base, std::optional<std::string> restore) {
    return NativeCapture{base, {"AGENTS.md", "skills"}, {"skills/cache"}, "sha256:cur", std::move(restore)};
}

// A run of members without braces or outer commas, so that a row can put other members before or
// after it.
constexpr const char* LISTS = R"("roots":["AGENTS.md","skills"],"excluded":["skills/cache"],"current_digest":"sha256:cur")";

TEST(NativeCaptureReader, AcceptedForms) {
    struct Case {
        std::string json;
        NativeCapture expected;
    };
    // An absent base_root means target, and an absent restore_digest equals an explicit null. A
    // variant may be a plain string or a one-key map holding null. Members may come in any order
    // and an unknown one such as "note" is skipped. The array form goes by position: base, roots,
    // excluded, current digest, restore digest.
    const std::vector<Case> cases = {
        {std::string("{") + LISTS + "}", capture(NativeBaseRoot::target, std::nullopt)},
        {std::string(R"({"base_root":"target",)") + LISTS + R"(,"restore_digest":null})",
         capture(NativeBaseRoot::target, std::nullopt)},
        {std::string(R"({"base_root":{"parent":null},)") + LISTS + "}", capture(NativeBaseRoot::parent, std::nullopt)},
        {std::string(R"({"base_root":{"target":null},)") + LISTS + "}", capture(NativeBaseRoot::target, std::nullopt)},
        {std::string(R"({"restore_digest":"sha256:res","note":[1,{"x":2}],)") + LISTS + R"(,"base_root":"parent"})",
         capture(NativeBaseRoot::parent, "sha256:res")},
        {R"(["target",["AGENTS.md","skills"],["skills/cache"],"sha256:cur",null])",
         capture(NativeBaseRoot::target, std::nullopt)},
        {R"([{"parent":null},["AGENTS.md","skills"],["skills/cache"],"sha256:cur","sha256:res"])",
         capture(NativeBaseRoot::parent, "sha256:res")},
        {R"({"roots":[],"excluded":[],"current_digest":""})", NativeCapture{}},
    };
    for (const Case& c : cases) {
        auto decoded = decode_native_capture(parse(c.json));
        // Ends the test on a refusal, because the next line dereferences the result.
        ASSERT_TRUE(decoded) << c.json << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.expected) << c.json;
    }
}

TEST(NativeCaptureReader, EachFaultIsNamed) {
    struct Case {
        std::string json;
        std::string error;
    };
    // With several members absent, the first in field order is named: {"roots":["a"]} lacks two
    // and reports excluded. Unlike the object form, an array may not leave off its last element,
    // so four elements are refused even though the fifth could be null. Too few and too many
    // elements have different messages. A repeated member is an error even when, as with
    // base_root, both values are valid.
    const std::vector<Case> cases = {
        {std::string(R"({"roots":["a"],)") + LISTS + "}", "duplicate field `roots`"},
        {std::string(R"({"base_root":"target","base_root":"parent",)") + LISTS + "}", "duplicate field `base_root`"},
        {R"({"roots":["a"]})", "missing field `excluded`"},
        {R"({"excluded":[],"current_digest":"d"})", "missing field `roots`"},
        {R"({"roots":[],"excluded":[]})", "missing field `current_digest`"},
        {R"({"roots":"a","excluded":[],"current_digest":"d"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"roots":["a",7],"excluded":[],"current_digest":"d"})", "invalid type: integer `7`, expected a string"},
        {R"({"roots":[],"excluded":{},"current_digest":"d"})", "invalid type: map, expected a sequence"},
        {R"({"roots":[],"excluded":[],"current_digest":null})", "invalid type: null, expected a string"},
        {R"({"roots":[],"excluded":[],"current_digest":"d","restore_digest":-1})",
         "invalid type: integer `-1`, expected a string"},
        {R"({"roots":[],"excluded":[],"current_digest":"d","restore_digest":true})",
         "invalid type: boolean `true`, expected a string"},
        {std::string(R"({"base_root":"home",)") + LISTS + "}", "unknown variant `home`, expected `target` or `parent`"},
        {std::string(R"({"base_root":{"home":null},)") + LISTS + "}",
         "unknown variant `home`, expected `target` or `parent`"},
        {std::string(R"({"base_root":{"parent":1},)") + LISTS + "}", "invalid type: integer `1`, expected unit variant"},
        {std::string(R"({"base_root":{},)") + LISTS + "}", "invalid value: map, expected map with a single key"},
        {std::string(R"({"base_root":null,)") + LISTS + "}", "invalid type: null, expected string or map"},
        {std::string(R"({"base_root":1.5,)") + LISTS + "}", "invalid type: floating point `1.5`, expected string or map"},
        {R"(["target",["a"],[],"d"])", "invalid length 4, expected struct NativeCapture with 5 elements"},
        {R"([])", "invalid length 0, expected struct NativeCapture with 5 elements"},
        {R"(["target",["a"],[],"d",null,null])", "invalid length 6, expected fewer elements in array"},
        // A fault inside the elements is met before the length is judged.
        {R"(["target","a"])", "invalid type: string \"a\", expected a sequence"},
        {"3", "invalid type: integer `3`, expected struct NativeCapture"},
        {R"("target")", "invalid type: string \"target\", expected struct NativeCapture"},
        {"null", "invalid type: null, expected struct NativeCapture"},
        {"false", "invalid type: boolean `false`, expected struct NativeCapture"},
    };
    for (const Case& c : cases) {
        auto decoded = decode_native_capture(parse(c.json));
        ASSERT_FALSE(decoded) << c.json;
        // Compares the full text, so the backticks, quotes and number format in a message count as
        // well.
        EXPECT_EQ(decoded.error(), c.error) << c.json;
    }
}

}  // namespace
}  // namespace vss::protocol::native_capture_reader_test
