/*
 * Exercises decode_setup_manifest from three sides: accepted text, refused text, and the
 * setup.json rows of the built-in catalog. The first two tests feed inline JSON and compare the
 * decoded struct or the failure. The last one takes its rows from harness_descriptor(), decodes
 * each manifest for its values, and parses the same content again with json::parse, because the
 * decoded struct no longer tells the order in which members were written.
 */
#include "core/catalog/setup_manifest.hpp"

#include <gtest/gtest.h>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/reader.hpp"

namespace vss::core::setup_manifest_test {
namespace {

TEST(SetupManifest, DecodesEveryMemberInAnyOrderAndIgnoresOthers) {
    auto m = decode_setup_manifest(R"({
      "component_refs": [{"adaptation_id": "a", "passport_digest": "p", "version": "1", "stable_id": "s", "x": 0}],
      "notes": {"free": "form"},
      "setup_passport_digest": "sha256:00",
      "setup_version": "1.2",
      "setup_stable_id": null,
      "sources": ["/one", "/two"],
      "description": "d",
      "id": "x",
      "schema_version": 1
    })");
    ASSERT_TRUE(m) << m.error();
    // The input lists the members in reverse, so this positional comparison holds only if they are
    // matched by name. The null setup_stable_id decodes to nullopt, and the extra members "notes"
    // and "x" leave no trace.
    EXPECT_EQ(*m, (SetupManifest{1, "x", "d", {"/one", "/two"}, std::nullopt, "1.2", "sha256:00", {{"s", "1", "p", "a"}}}));

    auto bare = decode_setup_manifest(R"({"schema_version": 7, "id": "y", "description": ""})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->schema_version, 7u);  // decoded, not checked
    EXPECT_TRUE(bare->sources.empty());
    EXPECT_TRUE(bare->component_refs.empty());
    EXPECT_FALSE(bare->setup_version);
}

TEST(SetupManifest, RefusesWhatDoesNotDecode) {
    // Most cases differ from the smallest accepted manifest, which has schema_version, id and
    // description, by a single fault. 4294967296 is 2^32, one more than 32 unsigned bits hold, and
    // 1.0 is refused although its value is whole.
    const char* cases[] = {
        R"({"id": "x", "description": "d"})",
        R"({"schema_version": 1, "description": "d"})",
        R"({"schema_version": 1, "id": "x"})",
        R"({"schema_version": 1, "schema_version": 1, "id": "x", "description": "d"})",
        R"({"schema_version": "1", "id": "x", "description": "d"})",
        R"({"schema_version": 1.0, "id": "x", "description": "d"})",
        R"({"schema_version": -1, "id": "x", "description": "d"})",
        R"({"schema_version": 4294967296, "id": "x", "description": "d"})",
        R"({"schema_version": 1, "id": 5, "description": "d"})",
        R"({"schema_version": 1, "id": "x", "description": "d", "sources": "/one"})",
        R"({"schema_version": 1, "id": "x", "description": "d", "sources": [1]})",
        R"({"schema_version": 1, "id": "x", "description": "d", "setup_version": 2})",
        R"({"schema_version": 1, "id": "x", "description": "d", "component_refs": [{"stable_id": "s"}]})",
        R"({"schema_version": 1, "id": "x", "description": "d", "component_refs": {}})",
        R"({"schema_version": 1, "id": "x", "description": "d"} {})",
        R"([1, "x", "d"])",
        "",
    };
    for (const char* text : cases) EXPECT_FALSE(decode_setup_manifest(text)) << text;
}

// The shipped manifests: each decodes with its directory's id and schema 1, and keeps the
// member order in which they are written.
TEST(SetupManifest, BuiltInManifestsKeepTheirMemberOrder) {
    const std::vector<std::string> order = {"schema_version", "id", "description", "sources", "setup_stable_id",
                                            "setup_version", "setup_passport_digest", "component_refs"};
    const std::vector<std::string> ref_order = {"stable_id", "version", "passport_digest", "adaptation_id"};
    int seen = 0;
    for (const CatalogRow& row : harness_descriptor().builtin_catalog) {
        // The catalog holds other files as well, so rows are picked by the end of their path.
        if (!row.path.ends_with("/setup.json")) continue;
        ++seen;
        // The text before the first slash is the setup's id: "baseline/setup.json" gives
        // "baseline".
        std::string id(row.path.substr(0, row.path.find('/')));
        auto manifest = decode_setup_manifest(row.content);
        ASSERT_TRUE(manifest) << row.path;
        EXPECT_EQ(manifest->id, id);
        EXPECT_EQ(manifest->schema_version, 1u);
        EXPECT_FALSE(manifest->component_refs.empty()) << id;
        auto value = json::parse(row.content);
        ASSERT_TRUE(value);
        std::vector<std::string> keys;
        for (const json::Member& m : *value->as_object()) keys.push_back(m.key);
        EXPECT_EQ(keys, order) << id;
        for (const json::Value& ref : *value->find("component_refs")->as_array()) {
            keys.clear();
            for (const json::Member& m : *ref.as_object()) keys.push_back(m.key);
            EXPECT_EQ(keys, ref_order) << id;
        }
        // Checked on the raw text, since parsing drops white space: the two-space indent and plain
        // line feeds are part of what is pinned here.
        EXPECT_TRUE(row.content.starts_with("{\n  \"schema_version\": 1,\n  \"id\": \"" + id + "\",\n")) << id;
    }
    // Without this count the test would pass even if no row matched the suffix. A manifest added
    // to the catalog has to raise it.
    EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace vss::core::setup_manifest_test
