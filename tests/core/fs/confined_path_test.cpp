/*
 * Checks that reads and writes below a root stay below it: a link met on the way, a path outside
 * the root and anything but a regular file within a size bound are refused, while missing
 * components are accepted. The fixture builds a small tree with a link leading out of the root,
 * and the tests then look both at the error and at the outside directory, to see that nothing was
 * made there.
 */
#include "core/fs/confined_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::confined_path_test {
namespace {

using testing::exists;
using testing::read_file;

// The root is t, with outside beside it and not below it; t/linked leads there. A test that wrote
// through the link would therefore leave its traces in outside, where they can be looked for.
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
        // Empty means the path is accepted.
        std::optional<ProviderErrorKind> kind;
        std::string message;
    };
    const std::string root = t();
    // A missing component is no refusal, since there is no link there to follow, and the root
    // itself passes. The link is refused as the last component as well as on the way. The final
    // row begins with the root's text, yet its two ".." climb from t/real out of t, so comparing
    // prefixes alone would let it in.
    const Case cases[] = {
        {root + "/real/inner/new.md", std::nullopt, ""},
        {root + "/missing/deeper/new.md", std::nullopt, ""},
        {root, std::nullopt, ""},
        {root + "/linked/new.md", ProviderErrorKind::integrity_mismatch,
         root + "/linked is a symbolic link and is not written through"},
        {root + "/linked", ProviderErrorKind::integrity_mismatch,
         root + "/linked is a symbolic link and is not written through"},
        {root + "/file/x", ProviderErrorKind::state_unavailable,
         "cannot read " + root + "/file/x: Not a directory (os error 20)"},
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
    // A file that does not exist yet may be written, so its absence is a success here.
    EXPECT_TRUE(refuse_symlink_target(t() + "/missing"));
    EXPECT_TRUE(refuse_symlink_target(t() + "/file"));
    auto r = refuse_symlink_target(t() + "/linked");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, t() + "/linked is a symbolic link and is not written through");
}

// A link on the way to a written file is refused and nothing is written through it.
TEST_F(ConfinedPath, WriteBeneathRefusesALinkOnTheWay) {
    // The directory sub exists nowhere, so finding it in outside afterwards would mean that the
    // missing parents were made through the link before the refusal.
    auto r = replace_file_durably_beneath(t(), t() + "/linked/sub/AGENTS.md", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(r.error().message, t() + "/linked is a symbolic link and is not written through");
    EXPECT_FALSE(exists(dir.join("outside/sub")));

    // Without a link on the way, the missing parents new and new/dir are made by the write itself.
    ASSERT_TRUE(replace_file_durably_beneath(t(), t() + "/new/dir/AGENTS.md", "hello"));
    EXPECT_EQ(read_file(t() + "/new/dir/AGENTS.md"), "hello");

    auto outside = replace_file_durably_beneath(t(), dir.join("outside/f"), "x");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, dir.join("outside/f") + " is not inside " + t());
    EXPECT_FALSE(exists(dir.join("outside/f")));
}

// The given mode is the file's from the moment it appears; without one the old mode stays.
TEST_F(ConfinedPath, WriteBeneathWithAModeGivesTheFileThoseBits) {
    testing::write_file(t() + "/real/run.sh", "old", 0600);
    // The given 0750 wins over the 0600 of the file being replaced; the next write gives no mode
    // and has to carry 0750 over to the new content.
    ASSERT_TRUE(replace_file_durably_beneath(t(), t() + "/real/run.sh", "new", 0750));
    EXPECT_EQ(testing::mode_of(t() + "/real/run.sh"), 0750u);
    ASSERT_TRUE(replace_file_durably_beneath(t(), t() + "/real/run.sh", "newer"));
    EXPECT_EQ(testing::mode_of(t() + "/real/run.sh"), 0750u);
    EXPECT_EQ(read_file(t() + "/real/run.sh"), "newer");
}

TEST_F(ConfinedPath, ReadBeneathReadsOnlyARegularFileWithinTheBound) {
    testing::write_file(t() + "/real/settings.json", "{\"a\":1}", 0640);
    testing::write_file(dir.join("outside/secret.json"), "{}");
    testing::make_symlink(dir.join("outside/secret.json"), t() + "/real/link.json");
    // With no writer at the other end, a blocking open of this pipe would not return.
    ASSERT_EQ(::mkfifo((t() + "/real/pipe.json").c_str(), 0644), 0);

    auto found = read_file_beneath(t(), t() + "/real/settings.json", 64);
    // Two layers are tested: the outer one says the reading did not fail, the inner one that there
    // was a file.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->content, "{\"a\":1}");
    EXPECT_EQ((*found)->mode, 0640u);

    // An absent file is a success with nothing in it. So is a path that runs through a regular
    // file, as /file/x.json does, although ensure_no_symlink_in_path reports such a path as an
    // error.
    for (std::string missing : {"/real/none.json", "/missing/x.json", "/file/x.json"}) {
        auto none = read_file_beneath(t(), t() + missing, 64);
        ASSERT_TRUE(none) << missing;
        EXPECT_FALSE(*none) << missing;
    }

    struct Case {
        std::string path;
        ProviderErrorKind kind;
        std::string message;
    };
    // Links give integrity_mismatch and name the component that is the link. The pipe and the
    // directory give state_unavailable, with no system error after the path.
    const Case cases[] = {
        {t() + "/real/link.json", ProviderErrorKind::integrity_mismatch,
         t() + "/real/link.json is a symbolic link and is not written through"},
        {t() + "/linked/secret.json", ProviderErrorKind::integrity_mismatch,
         t() + "/linked is a symbolic link and is not written through"},
        {t() + "/real/pipe.json", ProviderErrorKind::state_unavailable, "cannot read " + t() + "/real/pipe.json"},
        {t() + "/real", ProviderErrorKind::state_unavailable, "cannot read " + t() + "/real"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = read_file_beneath(t(), c.path, 64);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    // The content is 7 bytes long: it fits the bound of 64 above, but over a bound of 3 it is an
    // error and not the first 3 bytes.
    auto large = read_file_beneath(t(), t() + "/real/settings.json", 3);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message, "cannot read " + t() + "/real/settings.json");
}

}  // namespace
}  // namespace vss::core::confined_path_test
