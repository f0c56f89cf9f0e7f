#include "core/fs/confined_path.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core {
namespace {

using testing::exists;
using testing::read_file;

class ConfinedPath : public ::testing::Test {
protected:
    void SetUp() override {
        testing::make_dirs(dir.join("t/real/inner"));
        testing::make_dirs(dir.join("outside"));
        testing::write_file(dir.join("t/file"), "f");
        testing::make_symlink(dir.join("outside"), dir.join("t/linked"));
    }
    std::string t() const { return dir.join("t"); }
    testing::TempDir dir;
};

TEST_F(ConfinedPath, EveryComponentBelowTheRootIsExamined) {
    struct Case {
        std::string path;
        std::optional<ProviderErrorKind> kind;
        std::string message;
    };
    const std::string root = t();
    const Case cases[] = {
        {root + "/real/inner/new.md", std::nullopt, ""},
        {root + "/missing/deeper/new.md", std::nullopt, ""},
        {root, std::nullopt, ""},
        {root + "/linked/new.md", ProviderErrorKind::integrity_mismatch,
         root + "/linked is a symbolic link and is not written through"},
        {root + "/linked", ProviderErrorKind::integrity_mismatch,
         root + "/linked is a symbolic link and is not written through"},
        {root + "/file/x", ProviderErrorKind::state_unavailable, "cannot read " + root + "/file/x"},
        {dir.join("outside/x"), ProviderErrorKind::state_unavailable, dir.join("outside/x") + " is not inside " + root},
        {root + "/real/../../outside/x", ProviderErrorKind::state_unavailable,
         root + "/real/../../outside/x is not inside " + root},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = ensure_no_symlink_in_path(root, c.path);
        if (!c.kind) {
            EXPECT_TRUE(r) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST_F(ConfinedPath, RefuseSymlinkTarget) {
    EXPECT_TRUE(refuse_symlink_target(t() + "/missing"));
    EXPECT_TRUE(refuse_symlink_target(t() + "/file"));
    auto r = refuse_symlink_target(t() + "/linked");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, t() + "/linked is a symbolic link and is not written through");
}

// A link on the way to a written file is refused and nothing is written through it.
TEST_F(ConfinedPath, WriteBeneathRefusesALinkOnTheWay) {
    auto r = replace_file_durably_beneath(t(), t() + "/linked/sub/AGENTS.md", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(r.error().message, t() + "/linked is a symbolic link and is not written through");
    EXPECT_FALSE(exists(dir.join("outside/sub")));

    ASSERT_TRUE(replace_file_durably_beneath(t(), t() + "/new/dir/AGENTS.md", "hello"));
    EXPECT_EQ(read_file(t() + "/new/dir/AGENTS.md"), "hello");

    auto outside = replace_file_durably_beneath(t(), dir.join("outside/f"), "x");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, dir.join("outside/f") + " is not inside " + t());
    EXPECT_FALSE(exists(dir.join("outside/f")));
}

}  // namespace
}  // namespace vss::core
