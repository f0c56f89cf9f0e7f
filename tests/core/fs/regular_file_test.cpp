#include "core/fs/regular_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::regular_file_test {
namespace {

// The content read back whatever the file did between its status and its read, with
// one read for a file that kept its size, and the bound refused past its last byte.
TEST(RegularFile, AnOpenedEntryIsReadWholeInOneCallWhenItKeptItsSize) {
    struct Case {
        std::string name;
        std::string content;
        std::string appended;  // after the status was taken
        std::size_t max_bytes;
        std::string expected;  // empty with `too_big`
        bool too_big;
        int reads;  // calls of read, the one returning nothing included
    };
    const std::string big(200000, 'b');
    const std::vector<Case> cases{
        {"empty", "", "", SIZE_MAX, "", false, 1},
        {"small", "abc", "", SIZE_MAX, "abc", false, 1},
        {"large", big, "", SIZE_MAX, big, false, 1},
        {"grew", "abc", "defgh", SIZE_MAX, "abcdefgh", false, 0},
        {"grew-large", "abc", big, SIZE_MAX, "abc" + big, false, 0},
        {"at-bound", "abc", "", 3, "abc", false, 1},
        {"past-bound", "abcd", "", 3, "", true, 0},
        {"grew-past-bound", "abc", "d", 3, "", true, 0},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.join(c.name);
        testing::write_file(path, c.content, 0644);
        auto entry = open_entry_at(AT_FDCWD, path, path);
        ASSERT_TRUE(entry);
        if (!c.appended.empty()) testing::write_file(path, c.content + c.appended, 0644);
        int reads = 0;
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view shown) {
            if (op == "read" && shown == path) ++reads;
            return 0;
        });
        auto content = read_opened_entry(*entry, path, c.max_bytes);
        if (c.too_big) {
            ASSERT_FALSE(content);
            EXPECT_EQ(content.error().err, EFBIG);
            continue;
        }
        ASSERT_TRUE(content) << content.error().text();
        EXPECT_EQ(*content, c.expected);
        if (c.reads > 0) {
            EXPECT_EQ(reads, c.reads);
        }
    }
}

}  // namespace
}  // namespace vss::core::regular_file_test
