/*
 * Checks how a setup catalog is found and what happens when the built-in one has to be written to
 * a temporary directory. A variable naming a directory wins; the search bases come from the
 * program's path and the working directory. A written-out copy carries a shared guard, which
 * listed setups hold as well, and the directory is removed when the last holder lets go. A failed
 * write-out removes its partial copy and explains what to do instead.
 */
#include "core/catalog/catalog_location.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/catalog/catalog_listing.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::catalog_location_test {
namespace {

using testing::make_dirs;
using testing::mode_of;
using testing::TempDir;
using testing::write_file;

// Letters go to upper case, hyphens become underscores and a fixed suffix is added.
TEST(CatalogLocation, VariableNameComesFromTheProgramName) {
    EXPECT_EQ(catalog_variable_name("vesk-setup-system"), "VESK_SETUP_SYSTEM_SETUP_CATALOG");
}

TEST(CatalogLocation, BasesAreTheProgramsDirectoryThreeAncestorsAndTheWorkingDirectory) {
    CatalogSearch search{std::nullopt, "/a/b/c/d/e/prog", "/work", "/tmp"};
    // The walk stops three levels above the program's directory, so `/a` is not a base. The
    // working directory comes last.
    EXPECT_EQ(catalog_search_bases(search), (std::vector<std::string>{"/a/b/c/d/e", "/a/b/c/d", "/a/b/c", "/a/b", "/work"}));
    search.executable = "/a/prog";
    // With fewer than three ancestors the walk ends at the root, which is listed once.
    EXPECT_EQ(catalog_search_bases(search), (std::vector<std::string>{"/a", "/", "/work"}));
    search.executable.clear();
    search.working_directory.reset();
    // The fourth member, the temporary directory, is only a place to write to and does not become
    // a base.
    EXPECT_TRUE(catalog_search_bases(search).empty());
}

// The variable is taken as given when it names a directory; anything else is passed over.
TEST(CatalogLocation, VariableMustNameADirectory) {
    TempDir dir;
    make_dirs(dir.join("catalog"));
    write_file(dir.join("file"), "x");
    make_dirs(dir.join("tmp"));
    CatalogSearch search{dir.join("catalog") + "/", "", std::nullopt, dir.join("tmp")};
    auto given = locate_setup_catalog(search);
    ASSERT_TRUE(given);
    // The trailing slash survives, so the value is not normalised.
    EXPECT_EQ(given->root, dir.join("catalog") + "/");
    // No guard here: a catalog the user pointed at must not be deleted along with the location.
    EXPECT_FALSE(given->guard);
    for (std::string unusable : {dir.join("file"), dir.join("absent"), dir.join("catalog\xff")}) {
        search.variable = unusable;
        auto fallback = locate_setup_catalog(search);
        ASSERT_TRUE(fallback) << unusable;
        EXPECT_TRUE(fallback->guard) << unusable;  // the built-in catalog was written out
    }
}

TEST(CatalogLocation, WrittenOutCatalogIsPrivateAndGoesWithItsLastHolder) {
    TempDir dir;
    const std::string base = dir.join("missing/tmp");  // created with its parents
    // Two copies from the same rows and base must not share a directory, since each is deleted on
    // its own.
    auto first = materialise_builtin_catalog(base, harness_descriptor().builtin_catalog);
    ASSERT_TRUE(first) << first.error().display();
    auto second = materialise_builtin_catalog(base, harness_descriptor().builtin_catalog);
    ASSERT_TRUE(second);
    EXPECT_NE(first->root, second->root);  // the process-wide counter moved on
    // The name is made of the program, the process id and a counter, which keeps concurrent
    // processes and repeated calls apart.
    EXPECT_TRUE(first->root.starts_with(base + "/vesk-setup-system-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(mode_of(first->root), 0700u);
    EXPECT_EQ(testing::read_file(first->root + "/quarn-builder/home/AGENTS.md"),
              testing::read_file(first->root + "/full-auto/home/AGENTS.md"));

    auto setups = list_setup_catalog(*first);
    ASSERT_TRUE(setups);
    ASSERT_EQ(setups->size(), 4u);
    // Copied now because the next statement destroys the location that holds the path.
    const std::string root = first->root;
    // Overwriting the result with an error drops the location and its share of the guard, leaving
    // the listed setups as the only holders.
    first = std::unexpected(WireRefusal::refusal(ProviderErrorCode::stale, "dropped"));
    EXPECT_TRUE(testing::exists(root));  // the listed setups still hold it
    setups->clear();
    EXPECT_FALSE(testing::exists(root));
    // The second copy has a guard of its own, so removing the first leaves it alone.
    EXPECT_TRUE(testing::exists(second->root));
}

// A row that cannot be written (here: one repeated, or one leaving the directory) fails
// the whole catalog, and what was written is removed again.
TEST(CatalogLocation, FailedWriteOutLeavesNothingBehind) {
    // The second row finds the first one's file in place and fails with "File exists", so a row
    // does not overwrite another.
    const CatalogRow repeated[] = {{"a/setup.json", "{}"}, {"a/setup.json", "{}"}};
    const CatalogRow escaping[] = {{"a/setup.json", "{}"}, {"../escaped", "x"}};
    // In both sets the first row can be written, so there is something to clean up when the second
    // fails.
    for (std::span<const CatalogRow> rows : {std::span<const CatalogRow>(repeated), std::span<const CatalogRow>(escaping)}) {
        TempDir dir;
        auto refused = materialise_builtin_catalog(dir.join("tmp"), rows);
        ASSERT_FALSE(refused);
        // The refusal names the file it could not write and why.
        const std::string copy = dir.join("tmp/vesk-setup-system-") + std::to_string(::getpid()) + "-";
        // The last row is the one that fails, so it decides which path and system error the
        // message has to contain.
        const std::string why = rows.back().path == "../escaped" ? "/../escaped: Invalid argument (os error 22); "
                                                                 : "/a/setup.json: File exists (os error 17); ";
        const std::string text = refused.error().display();
        EXPECT_TRUE(text.starts_with("provider_unavailable: no setup catalog was found, and the built-in one cannot be "
                                     "written out: cannot write " + copy))
            << text;
        EXPECT_NE(text.find(why), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("; set TMPDIR to a directory you may write, point VESK_SETUP_SYSTEM_SETUP_CATALOG "
                                   "at a catalog, or run from a tree that ships setups/"))
            << text;
        // `../escaped` would land directly in `tmp`, beside the copy, so an empty `tmp` shows both
        // that the copy is gone and that nothing got out of it.
        EXPECT_TRUE(testing::snapshot_tree(dir.join("tmp")).empty());
        EXPECT_FALSE(testing::exists(dir.join("escaped")));
    }
}

}  // namespace
}  // namespace vss::core::catalog_location_test
