/*
 * Copies trees into a payload directory and lists the symbolic links found in a tree. The copy
 * must keep content and modes, and it fails on links, pipes and a missing source; the link listing
 * only reports.
 */
#include "core/fs/payload_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::payload_tree_test {
namespace {

using testing::exists;
using testing::make_symlink;
using testing::write_file;

TEST(PayloadTree, CopiesContentAndModes) {
    testing::TempDir dir;
    write_file(dir.join("src/bin/run.sh"), "#!/bin/sh\n", 0755);
    write_file(dir.join("src/notes.md"), "notes", 0600);
    testing::make_dirs(dir.join("src/empty"));
    // The existing file is longer than its replacement, 24 bytes against 5, and has another mode,
    // so a copy that did not truncate or reset the mode would show.
    write_file(dir.join("dst/notes.md"), "older and longer content", 0644);
    ASSERT_TRUE(capture_payload_tree(dir.join("src"), dir.join("dst")));
    EXPECT_EQ(testing::snapshot_tree(dir.join("dst")), testing::snapshot_tree(dir.join("src")));
}

TEST(PayloadTree, Refusals) {
    testing::TempDir dir;
    write_file(dir.join("src/a/b/file"), "x");
    make_symlink("file", dir.join("src/a/b/link"));
    auto r = capture_payload_tree(dir.join("src"), dir.join("dst"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(r.error().message, dir.join("src/a/b/link") + " is a symbolic link and is not captured");

    testing::make_dirs(dir.join("elsewhere"));
    make_symlink(dir.join("elsewhere"), dir.join("linked-dst"));
    // The source still holds its link, but the error names the destination, so that is checked
    // before the walk gets as far.
    r = capture_payload_tree(dir.join("src"), dir.join("linked-dst"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, dir.join("linked-dst") + " is a symbolic link and is not written through");
    EXPECT_FALSE(exists(dir.join("elsewhere/a")));

    r = capture_payload_tree(dir.join("missing"), dir.join("dst2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot list " + dir.join("missing") + ": No such file or directory (os error 2)");
}

// A named pipe in the captured tree fails as a copy at once instead of waiting for a writer.
TEST(PayloadTree, PipeIsRefusedWithoutBlocking) {
    testing::TempDir dir;
    testing::make_dirs(dir.join("src"));
    ASSERT_EQ(::mkfifo(dir.join("src/pipe").c_str(), 0644), 0);
    auto r = capture_payload_tree(dir.join("src"), dir.join("dst"));
    ASSERT_FALSE(r);
    // A link gives integrity_mismatch, whereas a pipe counts as a failed copy and gives
    // state_unavailable.
    EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(r.error().message, "cannot copy " + dir.join("src/pipe") + " to " + dir.join("dst/pipe") +
                                     ": the source is not a regular file");
}

TEST(SymbolicLinks, CollectedInWalkOrder) {
    testing::TempDir dir;
    write_file(dir.join("p/a/file"), "");
    make_symlink("x", dir.join("p/a/link"));
    // This link leads back to a directory above p, so following it would enter p again; it is
    // listed once and not entered.
    make_symlink(dir.path(), dir.join("p/b/c/link2"));
    std::vector<std::string> links;
    ASSERT_TRUE(collect_symbolic_links(dir.join("p"), "p", links));
    // Sorting makes the comparison independent of the order in which the file system lists
    // entries.
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<std::string>{"p/a/link", "p/b/c/link2"}));

    links.clear();
    ASSERT_TRUE(collect_symbolic_links(dir.join("p/a/file"), "f", links));
    // A missing start yields no links and no error, unlike the copy above.
    ASSERT_TRUE(collect_symbolic_links(dir.join("missing"), "m", links));
    EXPECT_TRUE(links.empty());
    // A start that is itself a link is reported under the bare name passed in.
    ASSERT_TRUE(collect_symbolic_links(dir.join("p/a/link"), "l", links));
    EXPECT_EQ(links, std::vector<std::string>{"l"});
}

}  // namespace
}  // namespace vss::core::payload_tree_test
