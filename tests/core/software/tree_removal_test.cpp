/*
 * Builds real directory trees in a temporary prefix, has them removed, and compares what is left
 * on disk. Two removals are exercised: remove_prefix_entries takes an open root and a list of
 * recorded entries, removes what matches them and keeps the root, while remove_stage_tree takes a
 * name and a recorded identity and removes that directory whole. Records and identities have to be
 * taken before a tree is changed, since the removal compares the disk against them. Several cases
 * plant links that lead out of the tree and check their targets afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/stage_digest.hpp"
#include "core/software/tree_removal.hpp"
#include "support/fault.hpp"

namespace vss::core::software::tree_removal_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::make_symlink;
using testing::snapshot_tree;
using testing::write_file;

// The link's target, ../vesk, is relative and stays inside the tree. The root member can be built
// from the fixture's path because a base is constructed before the members of the derived type.
struct Tree : PrefixFixture {
    std::string root = path + "/1.0.52";

    Tree() {
        make_dirs(root + "/lib/deep");
        write_file(root + "/vesk", "#!/bin/sh\n", 0755);
        write_file(root + "/lib/a.txt", "a");
        write_file(root + "/lib/deep/b.txt", "b");
        make_symlink("../vesk", root + "/lib/run");
        ::chmod(root.c_str(), 0755);
    }
    // Each call gives a new descriptor that the caller owns. Failure throws because the ASSERT
    // macros return without a value, which only a function returning void allows.
    sys::UniqueFd open_root() const {
        auto opened = sys::open(root, O_RDONLY | O_DIRECTORY);
        if (!opened) throw std::runtime_error("open root");
        return std::move(*opened);
    }
    // Records the tree as it stands now, so it has to be called before a test changes anything.
    // The temporary descriptor stays open until the observation returns, because a temporary lives
    // to the end of its full expression.
    std::vector<Entry> entries() const {
        auto observed = observe_stage_digest(open_root().get());
        if (!observed) throw std::runtime_error("observe");
        return observed->entries;
    }
};

TEST(TreeRemoval, EmptiesARecordedTreeAndKeepsItsRoot) {
    Tree tree;
    const std::vector<Entry> recorded = tree.entries();
    ASSERT_TRUE(remove_prefix_entries(tree.open_root().get(), recorded));
    EXPECT_TRUE(snapshot_tree(tree.root).empty());
    EXPECT_TRUE(exists(tree.root));
    // Removing again finds only the root: entries already gone are allowed.
    EXPECT_TRUE(remove_prefix_entries(tree.open_root().get(), recorded));
}

// A directory is flushed once for all its removals, after the last of them and before
// anything elsewhere is removed, so always before it is removed itself; the root last.
TEST(TreeRemoval, EachDirectoryIsFlushedAfterItsLastRemovalAndBeforeItGoes) {
    Tree tree;
    write_file(tree.root + "/lib/c.txt", "c");
    write_file(tree.root + "/lib/d.txt", "d");
    const std::vector<Entry> recorded = tree.entries();
    const sys::UniqueFd root = tree.open_root();
    std::vector<std::string> calls;
    {
        // Returning 0 injects no fault, so the real calls go ahead while their order is logged.
        // The enclosing block ends the hook before the tree is inspected.
        testing::ScopedFaultHook log([&](std::string_view op, std::string_view path) {
            if (op == "unlink") calls.push_back("unlink " + std::string(path));
            if (op == "fsync") calls.push_back("fsync");
            return 0;
        });
        ASSERT_TRUE(remove_prefix_entries(root.get(), recorded));
    }
    // Removal runs backwards through the sorted paths, so children go before their directory:
    // lib/run, then lib/deep/b.txt, then lib/deep. The lib directory is flushed twice, once after
    // run because work moves down into deep, and again after a.txt, just before lib itself goes.
    const std::vector<std::string> expected = {
        "unlink vesk",  "fsync",        "unlink run",   "fsync",        "unlink b.txt", "fsync",       "unlink deep",
        "unlink d.txt", "unlink c.txt", "unlink a.txt", "fsync",        "unlink lib",   "fsync"};
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(snapshot_tree(tree.root).empty());
}

TEST(TreeRemoval, PartlyRemovedTreePassesAndTheRestGoes) {
    Tree tree;
    const std::vector<Entry> recorded = tree.entries();
    // Leaves the state of a removal cut short: two recorded entries are already gone, a file and
    // then the directory that held it.
    ASSERT_EQ(::unlink((tree.root + "/lib/deep/b.txt").c_str()), 0);
    ASSERT_EQ(::rmdir((tree.root + "/lib/deep").c_str()), 0);
    ASSERT_TRUE(remove_prefix_entries(tree.open_root().get(), recorded));
    EXPECT_TRUE(snapshot_tree(tree.root).empty());
}

// Whatever differs from the records stops the removal before that entry is touched.
TEST(TreeRemoval, WhatDiffersFromItsRecordIsLeftInPlace) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> change;
    };
    // The changed content keeps its length, one byte for one byte, so comparing sizes would not
    // reveal it.
    const Case cases[] = {
        {"a file that is not recorded", [](const std::string& r) { write_file(r + "/lib/extra", "x"); }},
        {"changed content", [](const std::string& r) { write_file(r + "/lib/a.txt", "A"); }},
        {"a link in place of a recorded file",
         [](const std::string& r) {
             ::unlink((r + "/lib/a.txt").c_str());
             make_symlink("/etc/hostname", r + "/lib/a.txt");
         }},
        {"a recorded 0755 file now 0644", [](const std::string& r) { ::chmod((r + "/vesk").c_str(), 0644); }},
        {"a link re-pointed", [](const std::string& r) {
             ::unlink((r + "/lib/run").c_str());
             make_symlink("/", r + "/lib/run");
         }},
        {"a directory in place of a recorded link", [](const std::string& r) {
             ::unlink((r + "/lib/run").c_str());
             make_dirs(r + "/lib/run");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        const std::vector<Entry> recorded = tree.entries();
        c.change(tree.root);
        // Taken after the change, so it holds the altered tree. It must match whole afterwards:
        // vesk would be the first entry to go, so a difference in lib/a.txt has to be found before
        // anything at all is removed.
        const auto before = snapshot_tree(tree.root);
        expect_refused(remove_prefix_entries(tree.open_root().get(), recorded));
        EXPECT_EQ(snapshot_tree(tree.root), before);
    }
}

TEST(TreeRemoval, AStageHoldingLinksOutsideLosesOnlyTheLinks) {
    PrefixFixture prefix;
    const std::string outside = prefix.tmp.join("outside");
    make_dirs(outside + "/kept");
    write_file(outside + "/kept/file", "mine");
    const std::string stage = prefix.path + "/.incoming-vesk-1";
    make_dirs(stage + "/sub");
    write_file(stage + "/sub/part", "half an extraction");
    // Following this link would lead the removal to the root of the file system; the check on /etc
    // at the end stands for that.
    make_symlink("/", stage + "/root");
    make_symlink(outside, stage + "/sub/outside");
    make_symlink(outside + "/kept/file", stage + "/file-link");
    auto fd = sys::open(stage, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    const Identity identity = *read_fd_identity(fd->get());
    // The descriptor is closed before the removal, which gets just the prefix, the name and the
    // identity and has to find the directory again from those.
    fd->reset();
    const auto outside_before = snapshot_tree(outside);

    ASSERT_TRUE(remove_stage_tree(prefix.get(), ".incoming-vesk-1", identity));
    EXPECT_FALSE(exists(stage));
    EXPECT_EQ(snapshot_tree(outside), outside_before);
    EXPECT_TRUE(exists("/etc"));
}

// A stage is removed whatever it holds, past every limit of the walk that measures a
// version tree: depth, count, path length, kinds and names it would refuse.
TEST(TreeRemoval, AStageHoldingWhatNoWalkCouldMeasureIsRemovedWhole) {
    PrefixFixture prefix;
    const std::string stage = prefix.path + "/.incoming-vesk-1";
    make_dirs(stage + "/wide");
    auto stage_fd = sys::open(stage, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(stage_fd);
    // 2,000 directories deep (far more than descriptors a process may hold open at once),
    // with a file at the bottom, and a chain of long names past 8,192 bytes of path.
    for (const auto& [name, depth] : std::vector<std::pair<std::string, int>>{{"d", 2000}, {std::string(250, 'n'), 40}}) {
        // A duplicate, so the loop can close each level as it steps down while stage_fd stays open
        // for the later steps.
        int dir = ::dup(stage_fd->get());
        for (int i = 0; i < depth; ++i) {
            // Each level is made relative to its parent's descriptor, since the whole path grows
            // too long for one call: 40 names of 250 bytes are 10,000 bytes before separators.
            ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0) << i;
            const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(dir);
            ASSERT_GE(next, 0);
            dir = next;
        }
        // Mode 0000 grants nobody access to the content, yet unlinking needs permission on the
        // directory and not on the file. The creating open still gets its write descriptor.
        const int file = ::openat(dir, "bottom", O_WRONLY | O_CREAT, 0000);
        ASSERT_GE(file, 0);
        ::close(file);
        ::close(dir);
    }
    // More entries than an observation lists, and what it refuses outright.
    for (int i = 0; i < 66000; ++i) {
        const int file = ::openat(stage_fd->get(), ("wide/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
    }
    // A plain blocking open of a fifo for reading waits for a writer, so a removal that opened
    // every entry could hang here.
    ASSERT_EQ(::mkfifoat(stage_fd->get(), "fifo", 0600), 0);
    write_file(stage + "/\xff\xfe not utf-8", "x");
    make_symlink("/", stage + "/root");
    const Identity identity = *read_fd_identity(stage_fd->get());
    stage_fd->reset();

    ASSERT_TRUE(remove_stage_tree(prefix.get(), ".incoming-vesk-1", identity));
    EXPECT_FALSE(exists(stage));
    EXPECT_TRUE(exists("/etc"));
}

TEST(TreeRemoval, AStageNameThatIsNotTheRecordedDirectoryIsLeft) {
    PrefixFixture prefix;
    const std::string stage = prefix.path + "/.incoming-vesk-1";
    make_dirs(stage);
    write_file(stage + "/f", "f");
    auto fd = sys::open(stage, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    Identity other = *read_fd_identity(fd->get());
    // The name is right and a directory is there; just the inode number differs from the recorded
    // one, and that alone must be enough to refuse.
    other.inode += 1;
    expect_refused(remove_stage_tree(prefix.get(), ".incoming-vesk-1", other), false);
    EXPECT_TRUE(exists(stage + "/f"));

    // A link at the stage's name is never followed.
    const std::string elsewhere = prefix.tmp.join("elsewhere");
    make_dirs(elsewhere);
    write_file(elsewhere + "/f", "f");
    make_symlink(elsewhere, prefix.path + "/.incoming-vesk-2");
    auto target = sys::open(elsewhere, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(target);
    // The identity given is that of the link's target, so a check made after following the link
    // would match. Refusal therefore depends on not following it.
    expect_refused(remove_stage_tree(prefix.get(), ".incoming-vesk-2", *read_fd_identity(target->get())));
    EXPECT_TRUE(exists(elsewhere + "/f"));
}

}  // namespace
}  // namespace vss::core::software::tree_removal_test
