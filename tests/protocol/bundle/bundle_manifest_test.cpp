/*
 * Checks how bundle.json and the setup passport are decoded. The manifest is strict: a failure
 * names the field or type and the line and column where reading stopped, and the tables compare
 * that text in full. Unknown members are skipped, and records may also be written as arrays in
 * field order. The passport is lenient and yields nothing when it cannot be read. The expected
 * columns are computed from the same text pieces that make up the input, so both have to be
 * changed together.
 */
#include "protocol/bundle/bundle_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "support/bundle_builder.hpp"

namespace vss::protocol::bundle_manifest_test {
namespace {

// Holds the required members except bundle_digest and has no braces, so that a test can close it
// early and see that field missed.
const std::string REQUIRED =
    R"("schema_version":1,"bundle_format":"olvo-bundle/2","protocol_version":1,"harness_id":"vesk-build")";
// Left open on purpose: manifest_with adds a comma, more members and the closing brace, so the
// members given to it must not be empty.
const std::string MINIMAL = "{" + REQUIRED + R"(,"bundle_digest":"d")";

std::string manifest_with(const std::string& members) { return MINIMAL + "," + members + "}"; }

// Columns count from 1, so the length of a text is the column of its last character. This holds
// only for one-line ASCII text, as the pieces used here are.
std::string column_of_end(const std::string& text) { return " at line 1 column " + std::to_string(text.size()); }

struct ParseCase {
    std::string label;
    std::string text;
    std::string message;  // after "bundle.json does not parse: "
};

// A wrong value is placed at its last character: in the 32-bit case the number 4294967296, which
// is 2^32, ends at column 28. A missing field shows only when the record closes, so it is placed
// at the closing brace.
TEST(BundleManifest, DecodingFailuresNameTheFieldAndWhereItStands) {
    const std::string no_digest = "{" + REQUIRED + "}";
    // A complete row. The case with a wrong kind cuts off its closing brace to append one more
    // member.
    const std::string row = R"({"path":"a","digest":"d","byte_length":1,"mode":420})";
    // A repeated field is placed at the colon after the second key: in the harness_id case the
    // first pair and its comma end at column 18, the key takes 19 to 30, and the colon is 31.
    // Lines count separately, so the "1" on the second line ends at its column 23. In the nesting
    // case the manifest object and 127 brackets make 128 levels, and the column is that of the
    // 126th bracket, the last one accepted. The limit applies even though "deep" is no known
    // field.
    const std::vector<ParseCase> cases = {
        {"empty object", "{}", "missing field `schema_version` at line 1 column 2"},
        {"no bundle_digest", no_digest, "missing field `bundle_digest`" + column_of_end(no_digest)},
        {"field twice", "{\"harness_id\":\"a\",\"harness_id\":\"b\"}", "duplicate field `harness_id` at line 1 column 31"},
        {"field twice in a row", manifest_with(R"("files":[{"path":"a","path":"b"}])"),
         "duplicate field `path` at line 1 column " + std::to_string(MINIMAL.size() + 29)},
        {"adaptations null", manifest_with(R"("component_adaptations":null)"),
         "invalid type: null, expected a sequence" + column_of_end(MINIMAL + R"(,"component_adaptations":null)")},
        {"files null", manifest_with(R"("files":null)"),
         "invalid type: null, expected a sequence" + column_of_end(MINIMAL + R"(,"files":null)")},
        {"negative limit", manifest_with(R"("limits":{"max_files":-1})"),
         "invalid value: integer `-1`, expected u64" + column_of_end(MINIMAL + R"(,"limits":{"max_files":-1)")},
        {"fractional limit", manifest_with(R"("limits":{"max_files":1.5})"),
         "invalid type: floating point `1.5`, expected u64" +
             column_of_end(MINIMAL + R"(,"limits":{"max_files":1.5)")},
        {"schema above 32 bits", "{\"schema_version\":4294967296}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {"text where a number goes", "{\n  \"schema_version\": \"1\"}",
         "invalid type: string \"1\", expected u32 at line 2 column 23"},
        {"not a record", "\"x\"", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
        {"short positional manifest", R"([1,"olvo-bundle/2"])",
         "invalid length 2, expected struct Manifest with 14 elements at line 1 column 19"},
        {"long positional row", manifest_with(R"("files":[["a","d",1,420,"",null,null,0]])"),
         "invalid length 8, expected struct BundleFile with 7 elements" +
             column_of_end(MINIMAL + R"(,"files":[["a","d",1,420,"",null,null,0])")},
        {"contribution without host_digest",
         manifest_with(R"("files":[{"path":"a","digest":"d","byte_length":1,"mode":420,)"
                       R"("contribution":{"parser_id":"toml/1","ownership_key":"k"}}])"),
         "missing field `host_digest`" +
             column_of_end(MINIMAL + R"(,"files":[{"path":"a","digest":"d","byte_length":1,"mode":420,)"
                                     R"("contribution":{"parser_id":"toml/1","ownership_key":"k"})")},
        {"adaptation without its artifact",
         manifest_with(R"("component_adaptations":[{"stable_id":"s","version":"1","passport_digest":"p",)"
                       R"("adaptation_id":"a","provider_component_kind":"skill","projection_kind":"native_files"}])"),
         "missing field `projection_artifact`" +
             column_of_end(MINIMAL + R"(,"component_adaptations":[{"stable_id":"s","version":"1",)"
                                     R"("passport_digest":"p","adaptation_id":"a","provider_component_kind":"skill",)"
                                     R"("projection_kind":"native_files"})")},
        {"short positional binding", manifest_with(R"("projection_profile":["p","d"])"),
         "invalid length 2, expected struct ProjectionProfileBinding with 3 elements" +
             column_of_end(MINIMAL + R"(,"projection_profile":["p","d"])")},
        {"binding of the wrong type", manifest_with(R"("projection_profile":"p")"),
         "invalid type: string \"p\", expected struct ProjectionProfileBinding" +
             column_of_end(MINIMAL + R"(,"projection_profile":"p")")},
        {"kind of the wrong type", manifest_with(R"("files":[)" + row.substr(0, row.size() - 1) + R"(,"kind":7}])"),
         "invalid type: integer `7`, expected enum BundleFileKind" +
             column_of_end(MINIMAL + R"(,"files":[)" + row.substr(0, row.size() - 1) + R"(,"kind":7)")},
        {"trailing text", MINIMAL + "} x", "trailing characters" + column_of_end(MINIMAL + "} ")},
        {"nesting of 128 levels", manifest_with(R"("deep":)" + std::string(127, '[') + std::string(127, ']')),
         "recursion limit exceeded" + column_of_end(MINIMAL + R"(,"deep":)" + std::string(126, '['))},
    };
    for (const ParseCase& c : cases) {
        auto manifest = parse_bundle_manifest(c.text);
        // Stops here if a text decodes after all, since there would be no error to compare.
        ASSERT_FALSE(manifest.has_value()) << c.label;
        EXPECT_EQ(manifest.error(), core::WireRefusal::refusal(core::ProviderErrorCode::unsupported_bundle_format,
                                                              "bundle.json does not parse: " + c.message))
            << c.label << ": " << manifest.error().detail();
    }
}

TEST(BundleManifest, AbsentAndNullMembersTakeTheirDefaults) {
    // Unknown members are put at three levels, in the manifest, in a file row and in the limits,
    // and are skipped in each. Null counts as absent for the scope, the binding and a single
    // limit, unlike "files" and "component_adaptations", where the cases above refuse it.
    auto manifest = parse_bundle_manifest(
        manifest_with(R"("target_scope":null,"projection_profile":null,"unknown":{"x":[1,{"y":2}]},)"
                      R"("files":[{"path":"a","digest":"d","byte_length":1,"mode":420,"extra":true}],)"
                      R"("limits":{"max_files":null,"max_bundle_bytes":5,"other":1})"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().detail();
    EXPECT_EQ(manifest->schema_version, 1u);
    EXPECT_EQ(manifest->bundle_digest, "d");
    EXPECT_EQ(manifest->target_scope, std::nullopt);
    EXPECT_FALSE(manifest->projection_profile.has_value());
    EXPECT_TRUE(manifest->component_adaptations.empty());
    EXPECT_EQ(manifest->builder_version, "");
    EXPECT_FALSE(manifest->conversion_report.complete);
    // ASSERT protects the element access below, which would be out of bounds if the row had been
    // lost.
    ASSERT_EQ(manifest->files.size(), 1u);
    EXPECT_EQ(manifest->files[0].kind, BundleFileKind::file);
    EXPECT_EQ(manifest->files[0].owner, "");
    EXPECT_FALSE(manifest->files[0].contribution.has_value());
    EXPECT_EQ(manifest->limits.max_files, std::nullopt);
    // A null next to it does not disturb a limit that is given.
    EXPECT_EQ(manifest->limits.max_bundle_bytes, std::optional<std::uint64_t>(5));
}

TEST(BundleManifest, FileKindsContributionsAndPositionalRows) {
    // The first row is an array of four values, and the fields left out at its end take their
    // defaults. JSON has no octal, so 493 stands for 0755 and 420 for 0644. A kind may be a plain
    // string or an object with the kind as its key.
    auto manifest = parse_bundle_manifest(manifest_with(
        R"("files":[["a","d",1,493],)"
        R"({"path":"b","digest":"d","byte_length":2,"mode":420,"kind":"directory"},)"
        R"({"path":"c","digest":"d","byte_length":3,"mode":420,"kind":{"symlink":null}},)"
        R"({"path":"d","digest":"d","byte_length":4,"mode":420,"kind":"hardlink","owner":"o",)"
        R"("contribution":{"parser_id":"toml/1","ownership_key":"k","host_digest":{"any":[1]}}}])"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().detail();
    const auto& files = manifest->files;
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].path, "a");
    EXPECT_EQ(files[0].mode, 0755u);
    EXPECT_EQ(files[0].kind, BundleFileKind::file);
    // An unlisted kind such as "directory" decodes without an error. Refusing it is left to
    // check_bundle_files, which can then name the path.
    EXPECT_EQ(files[1].kind, BundleFileKind::other);
    EXPECT_EQ(files[2].kind, BundleFileKind::symlink);
    EXPECT_EQ(files[3].kind, BundleFileKind::hardlink);
    ASSERT_TRUE(files[3].contribution.has_value());
    EXPECT_EQ(files[3].contribution->ownership_key, "k");
    // host_digest is kept as the JSON value it was and is not forced into a string, so an object
    // comes out unchanged.
    EXPECT_EQ(core::json::to_compact(files[3].contribution->host_digest), R"({"any":[1]})");
}

TEST(BundleManifest, TheBuiltTestManifestDecodesWhole) {
    // Runs a whole manifest from the bundle builder through the decoder, to cover the nested
    // records that the short texts above leave out.
    const auto built = testing::build_bundle();
    auto manifest = parse_bundle_manifest(core::json::to_compact(built.manifest));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().detail();
    ASSERT_TRUE(manifest->projection_profile.has_value());
    // The binding spells out "global" as text, although the profile stands for no particular
    // scope.
    EXPECT_EQ(manifest->projection_profile->target_scope, "global");
    ASSERT_EQ(manifest->component_adaptations.size(), 2u);
    const ComponentAdaptationBinding& skill = manifest->component_adaptations[1];
    EXPECT_EQ(skill.stable_id, "skill.review");
    EXPECT_EQ(skill.projection_artifact.size_bytes, 1u);
    EXPECT_EQ(skill.member_paths, std::vector<std::string>{"skills/review/SKILL.md"});
    ASSERT_EQ(manifest->conversion_report.entries.size(), 2u);
    EXPECT_EQ(manifest->conversion_report.entries[0].component_type, "instruction");
    // The decoder hands the digest on as written. Whether the manifest really hashes to it is for
    // check_manifest_identity to decide.
    EXPECT_EQ(manifest->bundle_digest, built.bundle_digest);
}

// The passport never refuses a bundle: what does not read as one is none.
TEST(SetupPassport, ReadsLenientlyAndNeverFails) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // An empty object is still a passport, with both fields empty. A number as version, a repeated
    // field or text that is not JSON gives none, and no error says why.
    const std::vector<Case> cases = {
        {R"({"stable_id":"s","version":"1.0","other":[]})", std::pair{"s", "1.0"}},
        {R"( ["s", "2"] )", std::pair{"s", "2"}},
        {"{}", std::pair{"", ""}},
        {R"({"stable_id":"s","version":3})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"stable_id":"s","stable_id":"t"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto passport = parse_setup_passport(c.text);
        // Both sides must agree on whether there is a passport. Once they do, leaving the loop
        // body early for an absent one also protects the reads of c.expected below.
        ASSERT_EQ(passport.has_value(), c.expected.has_value()) << c.text;
        if (!passport) continue;
        EXPECT_EQ(passport->stable_id, c.expected->first) << c.text;
        EXPECT_EQ(passport->version, c.expected->second) << c.text;
    }
}

}  // namespace
}  // namespace vss::protocol::bundle_manifest_test
