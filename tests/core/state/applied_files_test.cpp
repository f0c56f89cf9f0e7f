#include "core/state/applied_files.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::applied_files_test {
namespace {

using testing::read_file;
using testing::write_file;

const std::string STATE_DIR = ".vesk-setup-system";

AppliedFiles files_of(std::string content, std::vector<std::string> neighbours = {}) {
    return AppliedFiles{{TreeEntry{"AGENTS.md", "file:-", std::move(content)}}, std::move(neighbours)};
}

// A state is found only by the identity its entries give; the newest one and the one it was
// made over are kept, and nothing older.
TEST(AppliedFiles, AStateIsFoundByItsIdentityAndTwoAreKept) {
    testing::TempDir dir;
    testing::make_dirs(dir.join(STATE_DIR));
    const AppliedFiles first = files_of("sha256:1", {"skills/mine/SKILL.md"});
    const AppliedFiles second = files_of("sha256:2");
    const AppliedFiles third = files_of("sha256:3");
    const auto identity = [](const AppliedFiles& f) { return tree_digest(f.entries); };
    const auto read = [&](const AppliedFiles& f) {
        auto found = read_applied_files(dir.path(), STATE_DIR, identity(f));
        EXPECT_TRUE(found);
        return found ? *found : std::nullopt;
    };

    EXPECT_EQ(read(first), std::nullopt);  // no file
    ASSERT_TRUE(write_applied_files(dir.path(), STATE_DIR, first, std::nullopt));
    EXPECT_EQ(read(first), first);
    ASSERT_TRUE(write_applied_files(dir.path(), STATE_DIR, second, identity(first)));
    EXPECT_EQ(read(second), second);
    EXPECT_EQ(read(first), first);
    ASSERT_TRUE(write_applied_files(dir.path(), STATE_DIR, third, identity(second)));
    EXPECT_EQ(read(third), third);
    EXPECT_EQ(read(second), second);
    EXPECT_EQ(read(first), std::nullopt);
    // Kept only when asked for by the identity it was made over.
    ASSERT_TRUE(write_applied_files(dir.path(), STATE_DIR, first, identity(second) + "x"));
    EXPECT_EQ(read(third), std::nullopt);
    EXPECT_EQ(read(first), first);
}

// A file that is no such record describes nothing, and the next write replaces it.
TEST(AppliedFiles, ContentThatIsNoRecordIsNoStateAndIsReplaced) {
    testing::TempDir dir;
    const std::string file = dir.join(STATE_DIR + "/applied-files.json");
    const AppliedFiles files = files_of("sha256:1");
    const std::string identity = tree_digest(files.entries);
    for (const std::string& content :
         {std::string("not json"), std::string(R"({"schema_version":2,"states":[]})"),
          std::string(R"({"schema_version":1,"states":[{"entries":[["AGENTS.md","file:-"]],"neighbours":[]}]})")}) {
        SCOPED_TRACE(content);
        write_file(file, content);
        auto found = read_applied_files(dir.path(), STATE_DIR, identity);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, std::nullopt);
        ASSERT_TRUE(write_applied_files(dir.path(), STATE_DIR, files, identity));
        EXPECT_EQ(read_file(file), R"({"schema_version":1,"states":[{"entries":[["AGENTS.md","file:-","sha256:1"]],)"
                                   R"("neighbours":[]}]})");
    }
}

}  // namespace
}  // namespace vss::core::applied_files_test
