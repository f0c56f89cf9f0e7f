/*
 * Checks the rules that keep extracted files beneath one directory. The path and name checks work
 * on text alone, while check_archive_destination and ExtractionDestination work beneath an open
 * directory descriptor, where they make directories and refuse to go through links. The fixture
 * lays out a stage with a file, a directory and links leading outside, and the tests look on both
 * sides for stray writes. The last tests cover the writer of a bare executable, whose errors name
 * the failed step, and the lookup of an extracted file.
 */
#include "core/archive/extraction_destination.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/archive_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::archive::extraction_destination_test {
namespace {

TEST(ArchiveEntryPath, RulesApplyInOrder) {
    struct Case {
        std::string path;
        std::string message;  // empty: accepted
    };
    // The first rows show that "." and empty components pass and that only a component of exactly
    // ".." climbs, so "..." and "a..b" are plain names. A leading backslash already counts as
    // absolute, before the rule about backslashes inside a path is reached.
    const Case cases[] = {
        {"a/./b", ""},
        {"a//b", ""},
        {"dir/file.txt", ""},
        {"...", ""},
        {"a..b/c", ""},
        {"", "archive entry has an empty path"},
        {"/a", "archive entry /a is an absolute path"},
        {"\\a", "archive entry \\a is an absolute path"},
        {"a\\b", "archive entry a\\b contains a backslash, which names a different file on each system"},
        {std::string("a\0b", 3), "archive entry path contains a NUL byte"},
        {"c:x", "archive entry c:x carries a drive letter"},
        {"a/../b", "archive entry a/../b climbs out of the destination"},
        {"..", "archive entry .. climbs out of the destination"},
        {"a/..", "archive entry a/.. climbs out of the destination"},
        // The first rule broken is the one reported.
        {"/a\\b", "archive entry /a\\b is an absolute path"},
        {"c:/../x", "archive entry c:/../x carries a drive letter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = validate_archive_entry_path(c.path);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            // An accepted path comes back as it was given: a//b is not shortened to a/b here.
            EXPECT_EQ(*r, c.path);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(ArchiveEntryName, RefusesNamesNoCommonFileSystemHoldsAlike) {
    // Device names count in either case and with an extension, judged by the part before the first
    // dot, and a superscript digit (\xC2\xB2 is a superscript two) counts like a plain one. The
    // other rows end in a dot or space, hold a reserved or control character, are empty or are not
    // UTF-8.
    const std::string refused[] = {
        "con.txt", "Aux", "LPT9.log", "COM\xC2\xB2", "lpt\xC2\xB9.x", "nul", "prn.a.b", "trailing.", "trailing ",
        "a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "tab\there", "\x1f", "", "bad\xFFutf8",
    };
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        auto r = validate_archive_entry_name(name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "archive destination is not a plain directory or new regular file");
    }
    // Near misses: COM0, LPT0 and COM10 do not end in a single digit from 1 to 9, console only
    // begins with a device name, .con has nothing before its first dot, and byte 0x7F passes
    // although 0x1F does not.
    const std::string accepted[] = {"COM0", "LPT0.txt", "console", ".con", "caf\xC3\xA9", "del\x7f", "COM10", "a.b.c"};
    for (const std::string& name : accepted) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(validate_archive_entry_name(name));
    }
}

TEST(ArchiveDestination, JoinedPathsMustStayBeneathTheDestination) {
    EXPECT_TRUE(check_inside_destination("/stage/v1", "bin/tool"));
    EXPECT_TRUE(check_inside_destination("/stage/v1/", "./bin//tool"));
    // The ".." is in the destination itself. The joined path still begins with the destination's
    // text, so a plain prefix comparison would accept it.
    auto climbing = check_inside_destination("/stage/v1/../other", "tool");
    ASSERT_FALSE(climbing);
    EXPECT_EQ(climbing.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(climbing.error().message, "/stage/v1/../other/tool is not inside /stage/v1/../other");
}

class ArchiveDestinationTree : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_dirs(dir.join("stage/existing"));
        testing::write_file(dir.join("stage/file"), "old");
        testing::make_dirs(dir.join("outside"));
        testing::make_symlink(dir.join("outside"), dir.join("stage/linked"));
        // Creating a file through this link would make outside/new, so an empty outside directory
        // shows that the link was not followed.
        testing::make_symlink(dir.join("outside/new"), dir.join("stage/dangling"));
        auto fd = sys::open(dir.join("stage"), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(fd);
        stage = std::move(*fd);
    }
    testing::TempDir dir;
    sys::UniqueFd stage;
};

TEST_F(ArchiveDestinationTree, CreatesNewFilesAndTheirDirectories) {
    auto file = check_archive_destination(stage.get(), "a/./b//c.txt");
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(write_extracted_bytes(file->get(), "content"));
    EXPECT_EQ(testing::read_file(dir.join("stage/a/b/c.txt")), "content");
    // Owner-only while its bytes are written; the extractor gives it its mode after.
    EXPECT_EQ(testing::mode_of(dir.join("stage/a/b/c.txt")), 0600u);
    auto destination = ExtractionDestination::directory(stage.get());
    auto existing_dir = destination.make_directory("existing/deeper");
    ASSERT_TRUE(existing_dir) << existing_dir.error().message;
    EXPECT_TRUE(testing::exists(dir.join("stage/existing/deeper")));
}

TEST_F(ArchiveDestinationTree, NothingThatExistsIsWrittenThroughAndNoLinkIsFollowed) {
    struct Case {
        std::string path;
        std::string text;
    };
    // An existing last component fails with error 17, links included, even one that leads nowhere.
    // A link or a file used as a parent fails with error 20. The name rules cover directories as
    // well as the final name: nul/x is refused for its first component, existing/aux.txt for its
    // last.
    const Case cases[] = {
        {"file", "File exists (os error 17)"},
        {"existing", "File exists (os error 17)"},
        {"linked", "File exists (os error 17)"},
        {"dangling", "File exists (os error 17)"},
        {"linked/new", "Not a directory (os error 20)"},
        {"file/new", "Not a directory (os error 20)"},
        {"existing/..", "archive destination is not a plain directory or new regular file"},
        {"existing/aux.txt", "archive destination is not a plain directory or new regular file"},
        {"nul/x", "archive destination is not a plain directory or new regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto file = check_archive_destination(stage.get(), c.path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text, c.text);
    }
    auto destination = ExtractionDestination::directory(stage.get());
    auto through_link = destination.make_directory("linked/sub");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message, "archive directory could not be created: Not a directory (os error 20)");
    EXPECT_EQ(testing::snapshot_tree(dir.join("outside")).size(), 0u);
    EXPECT_EQ(testing::read_file(dir.join("stage/file")), "old");
}

TEST_F(ArchiveDestinationTree, ABareExecutableIsWrittenWholeWithAnExecuteMode) {
    std::string bytes(150000, 'x');
    bytes[149999] = 'y';
    testing::write_file(dir.join("artifact"), bytes);
    auto reader = testing::verified_reader_of(dir.join("artifact"));
    auto written = write_extracted_executable(reader, "vesk", stage.get());
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, bytes.size());
    EXPECT_EQ(testing::read_file(dir.join("stage/vesk")), bytes);
    EXPECT_EQ(testing::mode_of(dir.join("stage/vesk")), 0755u);

    // The first write has read to the end; going back to 0 leaves the existing file as the reason
    // for the refusal.
    reader.rewind();
    auto again = write_extracted_executable(reader, "vesk", stage.get());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ProviderErrorKind::state_unavailable);
    // The writer gets only a descriptor and a name, but its message gives the stage's canonical
    // path, so links in the temporary directory's path have to be resolved here too.
    EXPECT_EQ(again.error().message, "cannot create " + std::filesystem::canonical(dir.join("stage")).string() +
                                         "/vesk: File exists (os error 17)");
    EXPECT_EQ(again.error().source, "File exists (os error 17)");
}

TEST_F(ArchiveDestinationTree, EachFailedStepOfTheExecutableWriterNamesItself) {
    testing::write_file(dir.join("artifact"), "#!/bin/sh\n");
    int n = 0;
    // Each attempt writes a file of its own, named by the step that fails on it.
    const std::string at = std::filesystem::canonical(dir.join("stage")).string();
    const std::string failed = ": Input/output error (os error 5)";
    // One attempt per row, in order: tool0 fails in write, tool1 in fchmod and tool2 in fsync. The
    // last row fails in the flush of the directory, so its text names the stage and no file.
    testing::expect_each_fault_fails(
        {
            {"write", "archive file", "cannot write " + at + "/tool0" + failed},
            {"fchmod", "executable", "cannot change the mode of " + at + "/tool1" + failed},
            {"fsync", "executable", "cannot flush " + at + "/tool2" + failed},
            {"fsync", ".", "cannot flush " + at + failed},
        },
        [&] {
            auto reader = testing::verified_reader_of(dir.join("artifact"));
            return write_extracted_executable(reader, "tool" + std::to_string(n++), stage.get());
        });
}

// The path is compared as text and must belong to a file: bin is listed but is a directory, and
// neither a trailing slash nor a dropped parent matches.
TEST(ExtractedEntries, OnlyAFileOfExactlyThatPathCounts) {
    const std::vector<ExtractedEntry> entries = {{"bin", 0, 0755, true}, {"bin/vesk", 3, 0755, false}};
    EXPECT_TRUE(has_extracted_file(entries, "bin/vesk"));
    EXPECT_FALSE(has_extracted_file(entries, "bin"));
    EXPECT_FALSE(has_extracted_file(entries, "bin/vesk/"));
    EXPECT_FALSE(has_extracted_file(entries, "vesk"));
}

}  // namespace
}  // namespace vss::core::archive::extraction_destination_test
