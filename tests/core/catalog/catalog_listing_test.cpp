/*
 * Builds small setup catalogs on disk and checks which setups get listed, in what order, and how
 * the files of a setup are counted. Listing leaves out a setup that is malformed or too large and
 * still succeeds, but fails when the root itself cannot be listed. Counting a single tree does
 * report its failure, so some tests call both on the same tree and compare. Symbolic links get the
 * most attention, since following them can loop or multiply paths.
 */
#include "core/catalog/catalog_listing.hpp"

#include <gtest/gtest.h>

#include "core/digest/sha256.hpp"
#include "core/fs/tree_observation.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::catalog_listing_test {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::TempDir;
using testing::write_file;

// `extra` lands just before the closing brace, so it has to begin with a comma.
std::string manifest(const std::string& id, const std::string& extra = "") {
    return R"({"schema_version": 1, "id": ")" + id + R"(", "description": "d")" + extra + "}";
}

// Takes the directory name and the manifest separately, so that a case can make the id disagree
// with its directory.
void make_setup(const TempDir& catalog, const std::string& dir, const std::string& manifest_text) {
    write_file(catalog.join(dir + "/setup.json"), manifest_text);
    write_file(catalog.join(dir + "/home/AGENTS.md"), "# " + dir + "\n");
}

std::vector<std::string> ids(const std::vector<CatalogSetup>& setups) {
    std::vector<std::string> out;
    for (const CatalogSetup& s : setups) out.push_back(s.manifest.id);
    return out;
}

// Apart from alpha and Zeta, each entry has a defect that keeps it out, and none of them makes the
// listing fail.
TEST(CatalogListing, MalformedSetupsAreLeftOutAndTheRestSortedByBytes) {
    TempDir catalog;
    make_setup(catalog, "alpha", manifest("alpha"));
    make_setup(catalog, "Zeta", manifest("Zeta", R"(, "notes": "extra members are accepted")"));
    make_setup(catalog, "schema-two", R"({"schema_version": 2, "id": "schema-two", "description": "d"})");
    // The manifest is well formed, but its id is not the directory's name, and the two must agree.
    make_setup(catalog, "renamed", manifest("original"));
    make_setup(catalog, "no-description", R"({"schema_version": 1, "id": "no-description"})");
    make_setup(catalog, "twice", R"({"schema_version": 1, "schema_version": 1, "id": "twice", "description": "d"})");
    // From here on the manifests are valid or absent and the layout is at fault: `home` is missing
    // or a file, or setup.json is missing or a directory.
    write_file(catalog.join("no-home/setup.json"), manifest("no-home"));
    write_file(catalog.join("home-is-a-file/setup.json"), manifest("home-is-a-file"));
    write_file(catalog.join("home-is-a-file/home"), "x");
    make_dirs(catalog.join("no-manifest/home"));
    make_dirs(catalog.join("manifest-is-a-directory/setup.json"));
    make_dirs(catalog.join("manifest-is-a-directory/home"));
    write_file(catalog.join("plain-file"), "not a setup");
    make_symlink(catalog.join("alpha"), catalog.join("alias"));  // a directory by link, but its id is alpha

    // The null guard means that no one deletes the directory when the location goes; here the
    // TempDir owns it.
    auto listed = list_setup_catalog(CatalogLocation{catalog.path(), nullptr});
    ASSERT_TRUE(listed) << listed.error().display();
    // Byte order puts `Z` (0x5a) before `a` (0x61); an order that ignored case would give alpha
    // first.
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"Zeta", "alpha"}));
    const CatalogSetup& alpha = (*listed)[1];
    EXPECT_EQ(alpha.home, catalog.join("alpha/home"));
    // Only the tree under `home` is counted, so setup.json does not add to the number.
    EXPECT_EQ(alpha.file_count, 1u);
    // The two digests cover separate things: this one the home tree, the next one the exact text
    // of setup.json. A change to the description alone leaves this one as it is.
    EXPECT_EQ(alpha.definition_digest, *digest_directory_tree(catalog.join("alpha/home")));
    EXPECT_EQ(alpha.manifest_digest, sha256_digest_text(manifest("alpha")));
    EXPECT_TRUE(alpha.manifest.sources.empty());
    EXPECT_TRUE(alpha.manifest.component_refs.empty());
}

// A root that does not exist counts as an empty catalog, while one that exists but is no directory
// is an error the caller gets to see.
TEST(CatalogListing, MissingRootListsNothingAndAnUnlistableRootIsRefused) {
    TempDir dir;
    auto missing = list_setup_catalog(CatalogLocation{dir.join("absent"), nullptr});
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());

    write_file(dir.join("file"), "x");
    auto refused = list_setup_catalog(CatalogLocation{dir.join("file"), nullptr});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ProviderErrorCode::provider_unavailable);
    EXPECT_EQ(refused.error().detail(),
              "cannot list the setup catalog at " + dir.join("file") + ": Not a directory (os error 20)");
}

// Directories are entered once, but files are not matched against each other: c.md counts through
// the linked directory and again through the link to the file. A dangling link counts as one file.
TEST(CatalogListing, CountsFilesWithLinksFollowedAndEndsLinkLoops) {
    TempDir dir;
    const std::string home = dir.join("home");
    write_file(home + "/a.md", "a");
    write_file(home + "/sub/b.md", "b");
    write_file(dir.join("shared/c.md"), "c");
    write_file(dir.join("shared/deeper/d.md"), "d");
    make_symlink(dir.join("shared"), home + "/linked-dir");    // two files beneath the target
    make_symlink(dir.join("shared/c.md"), home + "/linked-file");
    make_symlink(dir.join("nowhere"), home + "/dangling");
    // The link resolves from `home/sub`, so `..` is `home`, which the walk has already opened.
    make_symlink("..", home + "/sub/up");                       // back to home: a loop
    make_symlink(".", home + "/sub/here");                      // to itself: a loop
    auto count = count_setup_tree_files(home);
    ASSERT_TRUE(count) << count.error().display();
    // a.md, sub/b.md, linked-dir/c.md, linked-dir/deeper/d.md, linked-file, dangling
    EXPECT_EQ(*count, 6u);

    // Counting has no counterpart to the empty catalog: a missing tree is an error here.
    auto missing = count_setup_tree_files(dir.join("absent"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), ProviderErrorCode::provider_unavailable);
}

// Links that branch and rejoin: each level holds two links to the next, so there are 2^30
// paths to the bottom but only 31 directories (a path through more than 40 links is past
// what the system resolves). The count opens each directory once (a walk that took every
// path fails at its thousandth open instead of running for hours); a setup built so is
// listed. A tree beyond the entry bound is left out.
TEST(CatalogListing, BranchingLinksAreCountedOnceAndTheWalkIsBounded) {
    TempDir catalog;
    write_file(catalog.join("branching/setup.json"), manifest("branching"));
    const std::string home = catalog.join("branching/home");
    constexpr int LEVELS = 30;
    // Makes levels 0 to 30, thus 31 directories with one file each. The deepest path uses 31
    // links, `start` and one for each step down, which stays below the 40 that can be resolved.
    for (int i = 0; i <= LEVELS; ++i) write_file(catalog.join("levels/" + std::to_string(i) + "/f"), "x");
    make_symlink(catalog.join("levels/0"), home + "/start");
    for (int i = 0; i < LEVELS; ++i) {
        const std::string next = catalog.join("levels/" + std::to_string(i + 1));
        make_symlink(next, catalog.join("levels/" + std::to_string(i) + "/left"));
        make_symlink(next, catalog.join("levels/" + std::to_string(i) + "/right"));
    }

    int opens = 0;
    // Called on the spot so that the hook lives only for these two calls and is gone before the
    // second catalog is built.
    auto listed = [&] {
        testing::ScopedFaultHook counting([&](std::string_view op, std::string_view) {
            // Returning 0 lets the operation through; from the thousandth open on, each one fails
            // with EIO. The counter is not reset, so the listing shares the same allowance.
            return op == "open" && ++opens >= 1000 ? EIO : 0;
        });
        auto count = count_setup_tree_files(home);
        EXPECT_TRUE(count) << count.error().display();
        EXPECT_EQ(count.value_or(0), static_cast<std::uint64_t>(LEVELS + 1));
        // Checked before the listing runs, as that adds further opens: 1 for home and 31 for the
        // levels make 32.
        EXPECT_EQ(opens, LEVELS + 2);  // home and each level
        return list_setup_catalog(CatalogLocation{catalog.path(), nullptr});
    }();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(ids(*listed), std::vector<std::string>{"branching"});
    EXPECT_EQ((*listed)[0].file_count, static_cast<std::uint64_t>(LEVELS + 1));

    TempDir wide;
    write_file(wide.join("wide/setup.json"), manifest("wide"));
    make_dirs(wide.join("wide/home"));
    for (int i = 0; i < 256; ++i) make_dirs(wide.join("wide/home/d" + std::to_string(i)));
    // 256 times 256 gives 65536 links, which alone would just meet the bound; the 256 directories
    // bring the total to 65792 and over it.
    for (int i = 0; i < 256; ++i) {
        for (int j = 0; j < 256; ++j) {
            // Links to one directory: cheap entries, every one of them counted against the bound.
            make_symlink(".", wide.join("wide/home/d" + std::to_string(i) + "/l" + std::to_string(j)));
        }
    }
    auto over = count_setup_tree_files(wide.join("wide/home"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), ProviderErrorCode::limit_exceeded);
    EXPECT_EQ(over.error().detail(), wide.join("wide/home") + " holds more than 65536 entries");
    // The same tree that gives an error when counted directly is merely left out here, and the
    // listing still succeeds.
    auto without = list_setup_catalog(CatalogLocation{wide.path(), nullptr});
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->empty());
}

}  // namespace
}  // namespace vss::core::catalog_listing_test
