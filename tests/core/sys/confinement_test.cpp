#include "core/sys/confinement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/fs/durable_file.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::sys::confinement_test {
namespace {

struct Fixture {
    testing::TempDir dir;
    std::string root = dir.join("root");
    std::string outside = dir.join("outside");
    Fixture() {
        testing::make_dirs(root + "/real/sub");
        testing::write_file(root + "/real/file", "inside");
        testing::write_file(outside + "/file", "outside", 0600);
        testing::make_dirs(outside + "/sub");
        testing::make_symlink(outside, root + "/link");
        testing::make_symlink(outside + "/file", root + "/real/leaf-link");
    }
    ConfinedHold hold() const {
        auto held = hold_directory(root);
        EXPECT_TRUE(held);
        return held ? *held : nullptr;
    }
};

// Every call that names a path through a link component inside a held directory fails
// with ELOOP and leaves the directory the link names exactly as it was.
TEST(Confinement, LinkComponentIsRefusedBeforeAnythingChanges) {
    Fixture f;
    const auto before = testing::snapshot_tree(f.outside);
    ConfinedHold held = f.hold();
    const std::string through = f.root + "/link";
    struct Case {
        std::string name;
        std::function<int()> call;  // the errno it failed with, 0 on success
    };
    auto err = [](auto result) { return result ? 0 : result.error().err; };
    const Case cases[] = {
        {"create", [&] { return err(open(through + "/new", O_WRONLY | O_CREAT, 0644)); }},
        {"open existing", [&] { return err(open(through + "/file", O_RDONLY)); }},
        {"truncate", [&] { return err(open(through + "/file", O_WRONLY | O_TRUNC)); }},
        {"unlink", [&] { return err(unlink(through + "/file")); }},
        {"rmdir", [&] { return err(rmdir(through + "/sub")); }},
        {"mkdir", [&] { return err(mkdir(through + "/made", 0755)); }},
        {"rename out", [&] { return err(rename(through + "/file", f.root + "/real/taken")); }},
        {"rename in", [&] { return err(rename(f.root + "/real/file", through + "/file")); }},
        {"chmod", [&] { return err(fchmodat(AT_FDCWD, through + "/file", 0777)); }},
        {"lstat", [&] { return err(lstat(through + "/file")); }},
        {"list", [&] { return err(list_directory(through + "/sub")); }},
        {"symlink", [&] { return err(symlink("x", through + "/planted")); }},
        {"deeper", [&] { return err(open(through + "/sub/new", O_WRONLY | O_CREAT, 0644)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), ELOOP);
    }
    // A link as the last name is neither opened through nor has its target's mode changed.
    EXPECT_EQ(err(open(f.root + "/real/leaf-link", O_WRONLY | O_TRUNC)), ELOOP);
    EXPECT_EQ(err(fchmodat(AT_FDCWD, f.root + "/real/leaf-link", 0777)), ELOOP);
    auto failed = replace_file_durably(through + "/file", "written");
    ASSERT_FALSE(failed);
    EXPECT_EQ(testing::snapshot_tree(f.outside), before);
    // The link itself is an entry of the directory and goes as one.
    EXPECT_TRUE(unlink(f.root + "/real/leaf-link"));
    EXPECT_EQ(testing::snapshot_tree(f.outside), before);
}

// Paths outside every held directory, and every path once the hold ends, are resolved
// as the system resolves them.
TEST(Confinement, OnlyHeldDirectoriesConfine) {
    Fixture f;
    {
        ConfinedHold held = hold_directory(f.root + "/real").value();
        EXPECT_TRUE(open(f.root + "/link/file", O_RDONLY));  // the root itself is not held
        EXPECT_FALSE(open(f.root + "/real/leaf-link", O_RDONLY));
    }
    EXPECT_TRUE(open(f.root + "/real/leaf-link", O_RDONLY));
    EXPECT_EQ(find_confined_directory(f.root + "/real"), nullptr);
}

// A held directory moved away and replaced by a link keeps receiving what is written
// under its path: the descriptor, not the name, is followed.
TEST(Confinement, HeldDirectorySwappedForALinkKeepsItsDescriptor) {
    Fixture f;
    ConfinedHold root = f.hold();
    ConfinedHold state = hold_directory(f.root + "/real").value();
    const auto before = testing::snapshot_tree(f.outside);
    std::filesystem::rename(f.root + "/real", f.dir.join("moved"));
    testing::make_symlink(f.outside, f.root + "/real");

    ASSERT_TRUE(replace_file_durably(f.root + "/real/journal.json", "{}"));
    EXPECT_TRUE(unlink(f.root + "/real/file"));
    EXPECT_EQ(testing::read_file(f.dir.join("moved/journal.json")), "{}");
    EXPECT_FALSE(testing::exists(f.dir.join("moved/file")));
    EXPECT_EQ(testing::snapshot_tree(f.outside), before);
    // A change of the held directory's own name goes to the directory around it: here
    // the link at that name, never what it names.
    EXPECT_TRUE(unlink(f.root + "/real"));
    EXPECT_EQ(testing::snapshot_tree(f.outside), before);
}

// One path text held twice: the same directory keeps its first descriptor, a directory
// made anew at the path replaces the stale hold.
TEST(Confinement, RepeatedHoldsOfOnePath) {
    Fixture f;
    ConfinedHold first = f.hold();
    ConfinedHold again = f.hold();
    EXPECT_EQ(first, again);
    std::filesystem::rename(f.root, f.dir.join("old-root"));
    testing::make_dirs(f.root);
    ConfinedHold fresh = f.hold();
    EXPECT_NE(fresh, first);
    ASSERT_TRUE(replace_file_durably(f.root + "/new", "x"));
    EXPECT_TRUE(testing::exists(f.root + "/new"));
    EXPECT_FALSE(testing::exists(f.dir.join("old-root/new")));
}

}  // namespace
}  // namespace vss::core::sys::confinement_test
