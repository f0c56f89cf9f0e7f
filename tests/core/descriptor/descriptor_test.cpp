/*
 * Pins the contents of the descriptor compiled into the program: name lists, capture rows, kit
 * identity, built-in catalog and release table. Each test reads the object returned by
 * harness_descriptor() and compares it with literals written here or with another of its own
 * lists. A deliberate change to that data therefore needs a matching change in these expectations.
 */
#include "core/descriptor/harness_descriptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"

namespace vss::core::descriptor_test {
namespace {

TEST(HarnessDescriptor, UnprojectedNamesAreTheManagedNamesNoComponentWrites) {
    const HarnessDescriptor& d = harness_descriptor();
    // The managed names that components do write. The expected list is whatever remains of
    // managed_names once these are taken out, so a new managed name must appear either here or in
    // unprojected_managed_names.
    std::set<std::string_view> written = {"AGENTS.md", "config.toml", "skills", "agents", "plugins", "hooks"};
    std::vector<std::string_view> expected;
    for (auto name : d.managed_names) {
        if (!written.count(name)) expected.push_back(name);
    }
    // Only the expected side is sorted. The descriptor's own list is compared as it stands, so it
    // must already be in ascending order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<std::string_view>(d.unprojected_managed_names.begin(), d.unprojected_managed_names.end()),
              expected);
}

TEST(HarnessDescriptor, HomeCaptureRowExcludesFourteenRuntimeNames) {
    const HarnessDescriptor& d = harness_descriptor();
    // An empty scope selects the row for the home itself. The project scope below has no row and
    // yields a null pointer, so a caller has to test the result before using it.
    const ScopeCaptureList* home = d.capture_list(std::nullopt);
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->excluded_names.size(), 14u);
    for (auto name : home->excluded_names) EXPECT_TRUE(d.is_runtime_name(name)) << name;
    auto excluded = [&](std::string_view n) {
        return std::find(home->excluded_names.begin(), home->excluded_names.end(), n) != home->excluded_names.end();
    };
    EXPECT_FALSE(excluded("plugins/known_marketplaces.json"));
    EXPECT_FALSE(excluded("installed-plugins"));
    EXPECT_NE(std::find(home->extra_capture_names.begin(), home->extra_capture_names.end(), "installed-plugins"),
              home->extra_capture_names.end());
    ASSERT_NE(d.capture_list(TargetScope::user_root), nullptr);
    EXPECT_EQ(d.capture_list(TargetScope::project), nullptr);
}

TEST(HarnessDescriptor, KitIdentityShape) {
    auto kit = json::parse(harness_descriptor().kit_identity);
    ASSERT_TRUE(kit);
    const char* members[] = {"aggregate_digest", "files", "kit_version", "protocol_version", "schema"};
    // A fatal check, because the loop below indexes the parsed members by position and would run
    // past the end of a shorter object.
    ASSERT_EQ(kit->as_object()->size(), std::size(members));
    for (std::size_t i = 0; i < std::size(members); ++i) EXPECT_EQ((*kit->as_object())[i].key, members[i]);
    EXPECT_TRUE(is_digest_text(*kit->find("aggregate_digest")->as_string()));
    EXPECT_EQ(*kit->find("kit_version")->as_string(), "0.2.17");
    EXPECT_EQ(*kit->find("schema")->as_string(), "olvo-provider-kit-identity/1");
}

TEST(HarnessDescriptor, BuiltinCatalogRows) {
    auto rows = harness_descriptor().builtin_catalog;
    ASSERT_EQ(rows.size(), 26u);
    std::map<std::string_view, std::string_view> by_path;
    // Indexes the rows by path, so that the checks below do not depend on where a row stands. Only
    // the first and the last row are pinned by position.
    for (const CatalogRow& r : rows) by_path[r.path] = r.content;
    EXPECT_EQ(rows[0].path, "baseline/home/AGENTS.md");
    EXPECT_EQ(rows[25].path, "quarn-builder/setup.json");
    EXPECT_EQ(by_path["quarn-builder/home/AGENTS.md"], by_path["full-auto/home/AGENTS.md"]);
    EXPECT_EQ(by_path["quarn-builder/home/config.toml"], by_path["full-auto/home/config.toml"]);
    for (const char* id : {"baseline", "full-auto", "minimal", "quarn-builder"}) {
        auto manifest = json::parse(by_path[std::string(id) + "/setup.json"]);
        ASSERT_TRUE(manifest) << id;
        EXPECT_EQ(*manifest->find("id")->as_string(), id);
    }
}

TEST(ReleaseTable, ShapeOfTheCompiledTable) {
    const ReleaseTable& t = *harness_descriptor().releases;
    EXPECT_EQ(t.current.version, "1.0.52");
    EXPECT_EQ(t.current.command, "vesk");
    ASSERT_TRUE(t.previous);
    EXPECT_EQ(t.previous->version, "1.0.49");
    const char* platforms[] = {"linux/arm64", "linux/x86_64", "macos/arm64",
                               "macos/x86_64", "windows/arm64", "windows/x86_64"};
    // Both releases must list the same six platforms in the same order, so an index means the same
    // platform in either one.
    for (auto artifacts : {t.current.artifacts, t.previous->artifacts}) {
        ASSERT_EQ(artifacts.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(artifacts[i].platform, platforms[i]);
            EXPECT_TRUE(is_digest_text(artifacts[i].sha256));
            EXPECT_NE(artifacts[i].sha256, sha256_digest_text(""));
            EXPECT_GT(artifacts[i].byte_length, 0u);
            // The two go together: a bare executable has no path inside an archive, so its entry
            // point stays empty.
            EXPECT_EQ(artifacts[i].archive, ArchiveKind::executable);
            EXPECT_TRUE(artifacts[i].entry_point.empty());
        }
    }
    // Index 1 is linux/x86_64 and index 4 is windows/arm64. The URL spells arm64 as aarch64, and
    // Windows files end in .exe.
    EXPECT_TRUE(t.current.artifacts[1].url.ends_with("/cli/vesk-1.0.52-linux-x86_64"));
    EXPECT_TRUE(t.previous->artifacts[4].url.ends_with("/cli/vesk-1.0.49-windows-aarch64.exe"));
}

}  // namespace
}  // namespace vss::core::descriptor_test
