/*
 * Checks the JSON form of the forward context: the exact text it encodes to, the forms that decode
 * back, and the shapes that are refused. One filled context serves both the round trip and the
 * refusals, which change a single spot of its compact text and decode the result. The last test
 * leaves JSON aside and compares recorded observations directly, where a difference in a parent or
 * in a field of the file's stamp must show.
 */
#include "engine/forward/forward_context.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vss::engine::forward_context_test {
namespace {

namespace json = core::json;

const std::string DIGEST = "sha256:" + std::string(64, 'a');

// Mixes filled and empty members on purpose: the ledger observation has a parent but no file, the
// state observation a file but no parents, and several optional members of applied stay unset so
// that they encode as null.
Context full_context() {
    Context c;
    // Given out of path order, so the encoded text shows the paths sorted, while the names within
    // a list keep their order: tools before agents.
    c.written_fields = {{"config.toml", {"tools", "agents"}}, {"a/settings.json", {"k"}}};
    c.ledger_before.parents = {{".vesk-setup-system", {7, 9}}};
    // The largest 64-bit value must survive as an integer, which a double could not hold exactly.
    // The octal mode 0600 appears in the text as decimal 384.
    c.state_before.file = Stamp{{UINT64_MAX, 12}, DIGEST, 42, 0600};
    c.state_before.parents = {};
    c.applied.setup_id = "baseline";
    c.applied.setup_definition_digest = DIGEST;
    c.applied.setup_version = "1.0.0";
    c.applied.written_paths = {"AGENTS.md", "config.toml"};
    c.applied.bundle_format = "olvo-bundle/2";
    c.applied.component_refs = {"skills/x"};
    return c;
}

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    // An unreadable text has already been recorded as a failure; the default Value lets the test
    // go on without dereferencing an empty result.
    return v ? *v : json::Value();
}

TEST(ForwardContext, EncodesInDeclaredOrderAndDecodesBack) {
    const Context c = full_context();
    const json::Value encoded = encode_forward_context(c);
    // Compares the whole text, so renaming or moving a member, or leaving out a null one, fails
    // here even if decoding would still accept it.
    EXPECT_EQ(json::to_compact(encoded),
              "{\"written_fields\":{\"a/settings.json\":[\"k\"],\"config.toml\":[\"tools\",\"agents\"]},"
              "\"ledger_before\":{\"parents\":{\".vesk-setup-system\":[7,9]},\"file\":null},"
              "\"state_before\":{\"parents\":{},\"file\":{\"identity\":[18446744073709551615,12],\"digest\":\"" +
                  DIGEST +
                  "\",\"length\":42,\"mode\":384}},"
                  "\"applied\":{\"setup_id\":\"baseline\",\"setup_definition_digest\":\"" +
                  DIGEST +
                  "\",\"setup_version\":\"1.0.0\",\"setup_version_passport_digest\":null,"
                  "\"written_paths\":[\"AGENTS.md\",\"config.toml\"],\"bundle_format\":\"olvo-bundle/2\","
                  "\"bundle_digest\":null,\"artifact_digest\":null,\"component_refs\":[\"skills/x\"]}}");
    // The default Context covers the other end of the round trip, with empty collections and unset
    // optional members.
    for (const Context& original : {c, Context{}}) {
        auto decoded = decode_forward_context(parse(json::to_compact(encode_forward_context(original))));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, original);
    }
}

TEST(ForwardContext, DecodesTheArrayFormAndLeftOutOptionalMembers) {
    const std::string empty_observation = "{\"parents\":{}}";
    const std::string applied = "{\"written_paths\":[],\"component_refs\":[]}";
    // Arrays give the members by position. The nine elements of applied have written_paths fifth
    // and component_refs ninth; these are empty lists, while the unset optional texts around them
    // are null.
    auto decoded = decode_forward_context(
        parse("[{}," + empty_observation + ",[{},null],[null,null,null,null,[],null,null,null,[]]]"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, Context{});
    auto objects = decode_forward_context(parse("{\"written_fields\":{},\"ledger_before\":" + empty_observation +
                                                ",\"state_before\":" + empty_observation + ",\"applied\":" +
                                                applied + "}"));
    ASSERT_TRUE(objects.has_value());
    EXPECT_EQ(*objects, Context{});
    // Both forms may be mixed in one context. A stamp array reads as identity, digest, length and
    // mode, and the digest "d" is taken as it stands: decoding asks for a string, not for a
    // digest's format.
    auto stamp = decode_forward_context(
        parse("[{},{\"parents\":{},\"file\":[[1,2],\"d\",3,4]},[{},null]," + applied + "]"));
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->ledger_before.file, (Stamp{{1, 2}, "d", 3, 4}));
}

TEST(ForwardContext, RefusesAnythingButTheExactShape) {
    const json::Value good = encode_forward_context(full_context());
    // Makes sure the unchanged context decodes, so that a refusal below comes from the changed
    // spot.
    ASSERT_TRUE(decode_forward_context(good).has_value());
    // Each case changes one spot of the good context.
    struct Case {
        const char* what;
        std::string text;
    };
    std::string base = json::to_compact(good);
    // Replaces the first occurrence in the compact text, so the pattern must match its spelling
    // exactly, without spaces. A pattern that is not found fails here by name instead of leaving
    // an unchanged text to be puzzled over.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = base;
        const std::size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    // The numeric limits sit one past the range: 4294967296 is 2^32 for the mode and
    // 18446744073709551616 is 2^64 for the length. The lengths 1.0 and 1e1 are whole numbers in
    // value but are refused for how they are written.
    const Case cases[] = {
        {"a fifth member", with("{\"written_fields\"", "{\"extra\":1,\"written_fields\"")},
        {"a repeated member", with("{\"written_fields\"", "{\"written_fields\":{},\"written_fields\"")},
        {"ledger_before missing", with("\"ledger_before\":{\"parents\":{\".vesk-setup-system\":[7,9]},\"file\":null},", "")},
        {"a parent of three integers", with("[7,9]", "[7,9,1]")},
        {"a parent of one integer", with("[7,9]", "[7]")},
        {"a negative device", with("[7,9]", "[-7,9]")},
        {"a mode beyond 32 bits", with("\"mode\":384", "\"mode\":4294967296")},
        {"a negative length", with("\"length\":42", "\"length\":-1")},
        {"a length with a fraction", with("\"length\":42", "\"length\":1.0")},
        {"a length in exponent form", with("\"length\":42", "\"length\":1e1")},
        {"a length beyond 64 bits", with("\"length\":42", "\"length\":18446744073709551616")},
        {"an identity as an object", with("[18446744073709551615,12]", "{\"device\":1,\"inode\":2}")},
        {"a digest that is no string", with("\"digest\":\"" + DIGEST + "\"", "\"digest\":1")},
        {"a stamp member missing", with(",\"mode\":384", "")},
        {"written_paths missing", with("\"written_paths\":[\"AGENTS.md\",\"config.toml\"],", "")},
        {"component_refs missing", with(",\"component_refs\":[\"skills/x\"]", "")},
        {"an optional text that is no string", with("\"setup_version\":\"1.0.0\"", "\"setup_version\":1")},
        {"a list with a number", with("[\"skills/x\"]", "[\"skills/x\",1]")},
        {"written fields that are no lists", with("[\"k\"]", "\"k\"")},
        {"an unknown applied member", with("\"setup_id\"", "\"setup\":1,\"setup_id\"")},
        {"a three-element context", "[{},{\"parents\":{}},{\"parents\":{}}]"},
        {"a short observation array", "[{},[{}],[{},null],[null,null,null,null,[],null,null,null,[]]]"},
        {"an applied array of eight", "[{},[{},null],[{},null],[null,null,null,[],null,null,null,[]]]"},
        {"a string", "\"context\""},
        {"null", "null"},
    };
    for (const Case& c : cases) {
        auto value = json::parse(c.text);
        // The changed text must still parse, repeated member included, so it is the decoder and
        // not the JSON reader that has to refuse it.
        ASSERT_TRUE(value.has_value()) << c.what << ": " << c.text;
        EXPECT_FALSE(decode_forward_context(*value).has_value()) << c.what;
    }
}

TEST(ForwardContext, TheRecordedObservationsCompareExactly) {
    Observation a;
    a.parents = {{"x", {1, 2}}, {"x/y", {1, 3}}};
    Observation reordered;
    // Inserted in the opposite order to a, with the same identities: the order of insertion must
    // not count.
    reordered.parents.emplace("x/y", IdentityPair{1, 3});
    reordered.parents.emplace("x", IdentityPair{1, 2});
    EXPECT_TRUE(core::forward::same_observation(a, reordered));
    Observation other_inode = a;
    other_inode.parents["x/y"].inode = 4;
    EXPECT_FALSE(core::forward::same_observation(a, other_inode));
    Observation fewer = a;
    fewer.parents.erase("x/y");
    EXPECT_FALSE(core::forward::same_observation(a, fewer));

    Observation with_file = a;
    with_file.file = Stamp{{5, 6}, DIGEST, 10, 0644};
    EXPECT_FALSE(core::forward::same_observation(a, with_file));
    EXPECT_TRUE(core::forward::same_observation(with_file, with_file));
    // The plus sign turns the lambdas into plain function pointers, giving the list one element
    // type. Each alters a single field, for example the length from 10 to 11, so a comparison that
    // skipped that field would be caught.
    for (auto change : {+[](Stamp& s) { s.mode = 0600; }, +[](Stamp& s) { s.identity.inode = 7; },
                        +[](Stamp& s) { s.digest.back() = 'b'; }, +[](Stamp& s) { s.length = 11; }}) {
        Observation changed = with_file;
        change(*changed.file);
        EXPECT_FALSE(core::forward::same_observation(with_file, changed));
    }
}

}  // namespace
}  // namespace vss::engine::forward_context_test
