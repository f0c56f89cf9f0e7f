#include "core/fs/write_batch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/sys/sys.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::write_batch_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::mode_of;
using testing::read_file;
using testing::snapshot_tree;
using testing::write_file;

class WriteBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_mask_ = ::umask(022);
        make_dirs(dir.join("a"));
        make_dirs(dir.join("b"));
        write_file(dir.join("a/kept"), "old kept", 0600);
        write_file(dir.join("b/old"), "old b", 0644);
        a = open_dir("a");
        b = open_dir("b");
    }
    void TearDown() override { ::umask(old_mask_); }

    sys::UniqueFd open_dir(const std::string& relative) const {
        auto fd = sys::open(dir.join(relative), O_RDONLY | O_DIRECTORY);
        EXPECT_TRUE(fd);
        return fd ? std::move(*fd) : sys::UniqueFd();
    }

    // Three files in two directories: a new one, one keeping its mode, one given a mode.
    void stage_three(WriteBatch& batch) const {
        ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), "new", "new content"));
        ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), "kept", "new kept"));
        ASSERT_TRUE(batch.stage(b.get(), dir.join("b"), "old", "new b", 0755));
    }

    // Where the machine has one, on a file system that keeps user attributes (one row needs them).
    testing::TempDir dir{testing::attribute_keeping_base()};
    sys::UniqueFd a;
    sys::UniqueFd b;
    mode_t old_mask_ = 0;
};

TEST_F(WriteBatchTest, NothingChangesBeforeTheCommitAndEverythingAfter) {
    const auto before = snapshot_tree(dir.path());
    WriteBatch batch;
    stage_three(batch);
    EXPECT_EQ(batch.staged(), 3u);
    EXPECT_FALSE(exists(dir.join("a/new")));
    EXPECT_EQ(read_file(dir.join("a/kept")), "old kept");
    EXPECT_EQ(read_file(dir.join("b/old")), "old b");
    EXPECT_TRUE(exists(dir.join("a/.new.staging")));

    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(batch.staged(), 0u);
    EXPECT_EQ(read_file(dir.join("a/new")), "new content");
    EXPECT_EQ(mode_of(dir.join("a/new")), 0644u);
    EXPECT_EQ(read_file(dir.join("a/kept")), "new kept");
    EXPECT_EQ(mode_of(dir.join("a/kept")), 0600u);
    EXPECT_EQ(read_file(dir.join("b/old")), "new b");
    EXPECT_EQ(mode_of(dir.join("b/old")), 0755u);
    auto after = snapshot_tree(dir.path());
    EXPECT_EQ(after.size(), before.size() + 1) << "a staging name was left";
}

// The phases, as the system calls show them: no file is flushed on its own; the file
// system is flushed before the first rename, and once more after the last one, which
// makes the changed directories' entries durable together.
TEST_F(WriteBatchTest, FlushesTheFilesBeforeTheRenamesAndTheDirectoriesOnceAfter) {
    std::vector<std::pair<std::string, std::string>> calls;
    WriteBatch batch;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            if (op == "syncfs" || op == "fsync" || op == "rename") calls.emplace_back(op, path);
            return 0;
        });
        stage_three(batch);
        ASSERT_TRUE(batch.note_changed_directory(a.get(), dir.join("a")));
        ASSERT_TRUE(batch.commit());
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"syncfs", dir.join("a")},
        {"rename", dir.join("a/new")},
        {"rename", dir.join("a/kept")},
        {"rename", dir.join("b/old")},
        {"syncfs", dir.join("a")},
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(WriteBatchTest, AFailedPhaseLeavesNoStagingNameAndSaysWhatFailed) {
    struct Case {
        std::string op;
        std::string path;  // of the call that fails, relative to the directory
        int occurrence;    // the how-manieth such call fails
        std::string message;
        std::map<std::string, std::string> contents;  // what the destinations hold afterwards
    };
    const std::vector<Case> cases{
        {"syncfs", "a", 1, "cannot flush " + dir.join("a"), {{"a/kept", "old kept"}, {"b/old", "old b"}}},
        {"rename", "a/kept", 1, "cannot promote " + dir.join("a/.kept.staging") + " to " + dir.join("a/kept"),
         {{"a/new", "new content"}, {"a/kept", "old kept"}, {"b/old", "old b"}}},
        {"syncfs", "a", 2, "cannot flush " + dir.join("a"),
         {{"a/new", "new content"}, {"a/kept", "new kept"}, {"b/old", "new b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + std::to_string(c.occurrence));
        write_file(dir.join("a/kept"), "old kept", 0600);
        write_file(dir.join("b/old"), "old b", 0644);
        ::unlink(dir.join("a/new").c_str());
        Result<void> committed;
        {
            WriteBatch batch;
            stage_three(batch);
            int seen = 0;
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                return op == c.op && path == dir.join(c.path) && ++seen == c.occurrence ? EIO : 0;
            });
            committed = batch.commit();
        }
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(committed.error().message, c.message + ": Input/output error (os error 5)");
        EXPECT_EQ(committed.error().source, "Input/output error (os error 5)");
        EXPECT_EQ(exists(dir.join("a/new")), c.contents.contains("a/new"));
        for (const auto& [path, content] : c.contents) EXPECT_EQ(read_file(dir.join(path)), content) << path;
        for (const char* staging : {"a/.new.staging", "a/.kept.staging", "b/.old.staging"}) {
            EXPECT_FALSE(exists(dir.join(staging))) << staging;
        }
    }
}

TEST_F(WriteBatchTest, ABatchGivenUpTakesItsStagingNamesAway) {
    const auto before = snapshot_tree(dir.path());
    {
        WriteBatch batch;
        stage_three(batch);
    }
    EXPECT_EQ(snapshot_tree(dir.path()), before);
}

TEST_F(WriteBatchTest, StagingADestinationAgainKeepsTheLastContent) {
    WriteBatch batch;
    ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), "twice", "first"));
    ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), "twice", "second", 0600));
    EXPECT_EQ(batch.staged(), 1u);
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(read_file(dir.join("a/twice")), "second");
    EXPECT_EQ(mode_of(dir.join("a/twice")), 0600u);
    EXPECT_FALSE(exists(dir.join("a/.twice.staging")));
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A destination that already is what the rename would give stays the very same file; one
// that differs in anything the rename would change is replaced, and ends as staged.
TEST_F(WriteBatchTest, AFileThatIsAlreadyWhatTheRenameWouldGiveIsLeftInPlace) {
    struct Case {
        std::string name;
        std::optional<mode_t> mode;  // given to the stage
        // Makes the destination differ, or says why it cannot here (an empty answer when done).
        std::function<std::string(const std::string& path)> alter;
        bool left;
        std::string failing_op;  // a call that fails while it is checked
    };
    auto nothing = [](const std::string&) { return std::string(); };
    const std::string elsewhere = dir.join("b/elsewhere");
    const std::vector<Case> cases{
        {"same", std::nullopt, nothing, true, ""},
        {"same-mode", 0640, nothing, true, ""},
        {"other-mode", 0600, nothing, false, ""},
        {"other-bytes", std::nullopt, [](const std::string& p) { write_file(p, "CONTENT", 0640); return std::string(); },
         false, ""},
        {"longer", std::nullopt,
         [](const std::string& p) { write_file(p, "content and more", 0640); return std::string(); }, false, ""},
        {"hard-linked", std::nullopt,
         [&](const std::string& p) {
             EXPECT_EQ(::link(p.c_str(), dir.join("b/hard-linked").c_str()), 0);
             return std::string();
         },
         false, ""},
        {"link", std::nullopt,
         [&](const std::string& p) {
             write_file(elsewhere, "content", 0640);
             ::unlink(p.c_str());
             testing::make_symlink(elsewhere, p);
             return std::string();
         },
         false, ""},
        // A root process keeps the group of a file it rewrites: the rename would give it.
        {"other-group", std::nullopt,
         [](const std::string& p) {
             return ::chown(p.c_str(), static_cast<uid_t>(-1), ::getegid() + 1) == 0 ? "" : "cannot change the group";
         },
         ::geteuid() == 0, ""},
        {"attribute", std::nullopt,
         [](const std::string& p) {
             return ::setxattr(p.c_str(), "user.note", "x", 1, 0) == 0 ? "" : "no extended attributes here";
         },
         false, ""},
        {"unreadable", std::nullopt, nothing, false, "read"},
    };
    WriteBatch batch;
    std::map<std::string, ino_t> before;
    std::map<std::string, std::string> skipped;
    for (const Case& c : cases) {
        const std::string path = dir.join("a/" + c.name);
        write_file(path, "content", 0640);
        if (std::string why = c.alter(path); !why.empty()) {
            skipped[c.name] = why;
            continue;
        }
        before[c.name] = inode_of(path);
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view shown) {
            return op == c.failing_op && shown == path ? EIO : 0;
        });
        ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), c.name, "content", c.mode)) << c.name;
    }
    ASSERT_TRUE(batch.commit());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (skipped.contains(c.name)) continue;
        const std::string path = dir.join("a/" + c.name);
        EXPECT_EQ(read_file(path), "content");
        EXPECT_EQ(mode_of(path), c.mode.value_or(0640));
        EXPECT_EQ(inode_of(path) == before[c.name], c.left);
        EXPECT_FALSE(exists(dir.join("a/." + c.name + ".staging")));
        if (!c.left) {
            // The rewritten file keeps a user attribute the old one had, and gains none.
            const ssize_t kept = c.name == "attribute" ? static_cast<ssize_t>(sizeof "user.note") : 0;
            EXPECT_EQ(::listxattr(path.c_str(), nullptr, 0), kept);
        }
    }
    EXPECT_EQ(read_file(elsewhere), "content");
    EXPECT_EQ(inode_of(dir.join("b/hard-linked")), before["hard-linked"]) << "the other name was replaced";
    // The rows that could not be made here are not checked, and the test says so.
    std::string unchecked;
    for (const auto& [name, why] : skipped) unchecked += (unchecked.empty() ? "" : "; ") + name + ": " + why;
    if (!unchecked.empty()) GTEST_SKIP() << unchecked;
}

// Left in place or not, staging one destination twice ends with the content given last.
TEST_F(WriteBatchTest, TheContentGivenLastWinsOverAFileLeftInPlace) {
    struct Case {
        std::string first;
        std::string second;
    };
    for (const Case& c : {Case{"held", "other"}, Case{"other", "held"}}) {
        SCOPED_TRACE(c.first + " then " + c.second);
        write_file(dir.join("a/twice"), "held", 0644);
        WriteBatch batch;
        ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), "twice", c.first, 0644));
        ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), "twice", c.second, 0644));
        ASSERT_TRUE(batch.commit());
        EXPECT_EQ(read_file(dir.join("a/twice")), c.second);
        EXPECT_FALSE(exists(dir.join("a/.twice.staging")));
    }
}

// Files left in place are made durable as the rest: the file system is flushed even when
// nothing is renamed, and no directory is, nothing in it having changed.
TEST_F(WriteBatchTest, ABatchOfFilesLeftInPlaceStillFlushesTheirFileSystem) {
    std::vector<std::pair<std::string, std::string>> calls;
    WriteBatch batch;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            if (op == "syncfs" || op == "fsync" || op == "rename" || op == "unlink") calls.emplace_back(op, path);
            return 0;
        });
        ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), "kept", "old kept"));
        ASSERT_TRUE(batch.stage(b.get(), dir.join("b"), "old", "old b", 0644));
        EXPECT_EQ(batch.staged(), 0u);
        ASSERT_TRUE(batch.commit());
    }
    const std::vector<std::pair<std::string, std::string>> expected{{"syncfs", dir.join("a")}};
    EXPECT_EQ(calls, expected);
}

// The renames act on the directory the files were staged in, even when its name has been
// given to a link meanwhile.
TEST_F(WriteBatchTest, ADirectorySwappedForALinkIsNotWrittenThrough) {
    make_dirs(dir.join("elsewhere"));
    WriteBatch batch;
    ASSERT_TRUE(batch.stage(a.get(), dir.join("a"), "new", "new content"));
    ASSERT_EQ(::rename(dir.join("a").c_str(), dir.join("moved").c_str()), 0);
    testing::make_symlink(dir.join("elsewhere"), dir.join("a"));
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(read_file(dir.join("moved/new")), "new content");
    EXPECT_TRUE(snapshot_tree(dir.join("elsewhere")).empty());
}

// A batch over more directories than it holds descriptors for commits what it has before
// it takes another, so a large tree never runs out of descriptors.
TEST_F(WriteBatchTest, ManyDirectoriesAreCommittedInTurns) {
    WriteBatch batch;
    const std::size_t count = WriteBatch::MAX_HELD_DIRECTORIES + 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "d" + std::to_string(i);
        make_dirs(dir.join(name));
        sys::UniqueFd fd = open_dir(name);
        ASSERT_TRUE(batch.stage(fd.get(), dir.join(name), "f", name));
    }
    EXPECT_EQ(batch.staged(), 1u);
    EXPECT_EQ(read_file(dir.join("d0/f")), "d0");
    ASSERT_TRUE(batch.commit());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "d" + std::to_string(i);
        EXPECT_EQ(read_file(dir.join(name + "/f")), name);
        EXPECT_FALSE(exists(dir.join(name + "/.f.staging")));
    }
}

// A directory noted as new is staged into without a look for what is there: whatever
// stands at a name all the same (put there after the directory was made) is renamed
// over, never left in place, and no staging name stays.
TEST_F(WriteBatchTest, ANewDirectorysFilesAreStagedWithoutALookAndStillReplaceWhatIsThere) {
    make_dirs(dir.join("fresh"));
    sys::UniqueFd fresh = open_dir("fresh");
    write_file(dir.join("fresh/same"), "content", 0644);
    const ino_t planted = inode_of(dir.join("fresh/same"));
    WriteBatch batch;
    ASSERT_TRUE(batch.note_new_directory(fresh.get(), dir.join("fresh")));
    std::vector<std::string> looked_at;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view shown) {
            if (op == "stat" || op == "open") looked_at.emplace_back(shown);
            return 0;
        });
        ASSERT_TRUE(batch.stage(fresh.get(), dir.join("fresh"), "same", "content", 0644));
    }
    EXPECT_EQ(std::count(looked_at.begin(), looked_at.end(), dir.join("fresh/same")), 0);
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(read_file(dir.join("fresh/same")), "content");
    EXPECT_NE(inode_of(dir.join("fresh/same")), planted);
    EXPECT_FALSE(exists(dir.join("fresh/.same.staging")));
}

// A Target handle stages into its directory across commits (which let the held directories
// go) and across the commit forced by holding too many of them.
TEST_F(WriteBatchTest, ATargetHandleStagesIntoItsDirectoryAcrossCommits) {
    WriteBatch batch;
    WriteBatch::Target into(a.get(), dir.join("a"));
    ASSERT_TRUE(batch.stage(into, "one", "1"));
    ASSERT_TRUE(batch.commit());
    ASSERT_TRUE(batch.stage(into, "two", "2"));
    for (std::size_t i = 0; i < WriteBatch::MAX_HELD_DIRECTORIES; ++i) {
        const std::string name = "d" + std::to_string(i);
        make_dirs(dir.join(name));
        sys::UniqueFd fd = open_dir(name);
        ASSERT_TRUE(batch.stage(fd.get(), dir.join(name), "f", name));
    }
    ASSERT_TRUE(batch.stage(into, "three", "3"));
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(read_file(dir.join("a/one")), "1");
    EXPECT_EQ(read_file(dir.join("a/two")), "2");
    EXPECT_EQ(read_file(dir.join("a/three")), "3");
    EXPECT_FALSE(exists(dir.join("b/three")));
    EXPECT_FALSE(exists(dir.join("d0/three")));
}

}  // namespace
}  // namespace vss::core::write_batch_test
