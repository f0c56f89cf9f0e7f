#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <map>
#include <utility>
#include <vector>

#include "core/fs/remembered_files.hpp"
#include "core/fs/tree_observation.hpp"
#include "engine/capture/payload_capture.hpp"
#include "engine/capture/tree_laying.hpp"
#include "engine/forward/managed_removal.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_change_times.hpp"

namespace vss::engine::payload_round_trip_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::read_file;
using testing::snapshot_tree;
using testing::write_file;
using Tree = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

class PayloadRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        old_mask_ = ::umask(022);
        make_dirs(target());
        make_dirs(payload(), 0700);
    }
    void TearDown() override { ::umask(old_mask_); }
    std::string target() const { return dir.join("target"); }
    std::string payload() const { return dir.join("slot/payload"); }

    void fill_target() {
        write_file(target() + "/AGENTS.md", "instructions\n", 0640);
        write_file(target() + "/skills/a/SKILL.md", "skill", 0644);
        write_file(target() + "/skills/a/run.sh", "#!/bin/sh\n", 0755);
        write_file(target() + "/skills/ro.txt", "read only", 0444);
        ::chmod((target() + "/skills/a").c_str(), 0750);
        ::chmod((target() + "/skills").c_str(), 0700);
        write_file(target() + "/plugins/p/plugin.json", "{}", 0600);
        write_file(target() + "/plugins/known_marketplaces.json", "runtime", 0600);
        write_file(target() + "/notes.txt", "user", 0644);
    }

    testing::TempDir dir;
    mode_t old_mask_ = 0;
};

// What a capture saved is exactly what laying it back restores, modes included, and the
// runtime entry is neither saved nor touched.
TEST_F(PayloadRoundTrip, CaptureThenLayBackGivesTheSameTree) {
    fill_target();
    const Tree before = snapshot_tree(target());
    PayloadCapture capture(target(), payload());
    for (std::string path : {"AGENTS.md", "skills", "plugins", "missing", "skills/a/SKILL.md"}) {
        ASSERT_TRUE(capture.add(path)) << path;
    }
    ASSERT_TRUE(capture.finish());
    EXPECT_EQ(snapshot_tree(payload()), (Tree{
                                            {"AGENTS.md", "file 0640 instructions\n"},
                                            {"plugins", "dir 0755"},
                                            {"plugins/p", "dir 0755"},
                                            {"plugins/p/plugin.json", "file 0600 {}"},
                                            {"skills", "dir 0700"},
                                            {"skills/a", "dir 0750"},
                                            {"skills/a/SKILL.md", "file 0644 skill"},
                                            {"skills/a/run.sh", "file 0755 #!/bin/sh\n"},
                                            {"skills/ro.txt", "file 0444 read only"},
                                        }));
    EXPECT_EQ(snapshot_tree(target()), before);

    ASSERT_TRUE(reset_managed_surfaces(target()));
    EXPECT_FALSE(exists(target() + "/skills"));
    auto laid = lay_tree_files(target(), payload(), false);
    ASSERT_TRUE(laid) << laid.error().display();
    EXPECT_EQ(*laid, (Strings{"AGENTS.md", "plugins/p/plugin.json", "skills/a/SKILL.md", "skills/a/run.sh", "skills/ro.txt"}));
    EXPECT_EQ(snapshot_tree(target()), before);
}

// A path below a directory keeps the modes of the directories on its way.
TEST_F(PayloadRoundTrip, ANestedPathKeepsTheModesOnItsWay) {
    fill_target();
    PayloadCapture capture(target(), payload());
    ASSERT_TRUE(capture.add("skills/a/run.sh"));
    ASSERT_TRUE(capture.finish());
    EXPECT_EQ(snapshot_tree(payload()),
              (Tree{{"skills", "dir 0700"}, {"skills/a", "dir 0750"}, {"skills/a/run.sh", "file 0755 #!/bin/sh\n"}}));
}

// A payload directory whose status cannot be read is not taken for one still to be made:
// the capture fails, naming it, with the system's reason.
TEST_F(PayloadRoundTrip, APayloadDirectoryWhoseStatusCannotBeReadFailsTheCapture) {
    fill_target();
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        return op == "stat" && path == payload() + "/skills" ? EIO : 0;
    });
    PayloadCapture capture(target(), payload());
    auto added = capture.add("skills/a/run.sh");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, core::ProviderErrorKind::state_unavailable);
    EXPECT_EQ(added.error().message, "cannot stat " + payload() + "/skills: Input/output error (os error 5)");
    EXPECT_EQ(added.error().source, "Input/output error (os error 5)");
}

TEST_F(PayloadRoundTrip, LinksAreRefusedOnBothSides) {
    write_file(dir.join("outside/secret"), "secret");
    make_dirs(target() + "/skills");
    testing::make_symlink(dir.join("outside"), target() + "/skills/linked");
    testing::make_symlink(dir.join("outside"), target() + "/agents");
    {
        PayloadCapture capture(target(), payload());
        auto inside = capture.add("skills");
        ASSERT_FALSE(inside);
        EXPECT_EQ(inside.error().kind, core::ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(inside.error().message, target() + "/skills/linked is a symbolic link and is not captured");
        auto on_the_way = capture.add("agents/secret");
        ASSERT_FALSE(on_the_way);
        EXPECT_EQ(on_the_way.error().message, target() + "/agents is a symbolic link and is not captured");
    }
    // A setup tree holding a link is refused rather than followed.
    const std::string setup = dir.join("setup");
    write_file(setup + "/skills/s/SKILL.md", "s");
    testing::make_symlink(dir.join("outside/secret"), setup + "/skills/s/leak");
    make_dirs(dir.join("fresh"));
    auto laid = lay_tree_files(dir.join("fresh"), setup, true);
    ASSERT_FALSE(laid);
    EXPECT_EQ(laid.error().code(), core::ProviderErrorCode::digest_mismatch);
    EXPECT_EQ(laid.error().detail(), setup + "/skills/s/leak is a symbolic link and is not captured");

    // The target side: a link where a laid directory goes is not written through.
    const std::string clean = dir.join("clean");
    write_file(clean + "/skills/s/SKILL.md", "s");
    laid = lay_tree_files(target(), clean, true);
    ASSERT_TRUE(laid) << laid.error().display();
    write_file(clean + "/agents/x.md", "x");
    laid = lay_tree_files(target(), clean, true);
    ASSERT_FALSE(laid);
    EXPECT_EQ(laid.error().detail(), target() + "/agents is a symbolic link and is not written through");
    EXPECT_FALSE(exists(dir.join("outside/x.md")));
}

// Laying writes each file with the source's mode and never lays a
// runtime entry; a file already there is replaced, not appended to.
TEST_F(PayloadRoundTrip, LayingReplacesFilesWithTheSourceModes) {
    const std::string setup = dir.join("setup");
    write_file(setup + "/skills/s/run.sh", "new", 0700);
    write_file(setup + "/plugins/known_marketplaces.json", "from the setup");
    write_file(setup + "/auth.json", "from the setup");
    write_file(setup + "/skills/s/.x.staging", "leftover");
    write_file(target() + "/skills/s/run.sh", "old old old", 0644);
    write_file(target() + "/plugins/known_marketplaces.json", "runtime");
    auto laid = lay_tree_files(target(), setup, true);
    ASSERT_TRUE(laid) << laid.error().display();
    EXPECT_EQ(*laid, (Strings{"skills/s/run.sh"}));
    EXPECT_EQ(read_file(target() + "/skills/s/run.sh"), "new");
    EXPECT_EQ(testing::mode_of(target() + "/skills/s/run.sh"), 0700u);
    EXPECT_EQ(read_file(target() + "/plugins/known_marketplaces.json"), "runtime");
    EXPECT_FALSE(exists(target() + "/auth.json"));
    EXPECT_FALSE(exists(target() + "/skills/s/.run.sh.staging"));
}

// The bytes a digest of the source read are laid without reading the file again while
// its status is what it was then; a file rewritten in place since (same size, its
// modification time put back) or replaced by another of the same size is read again,
// and its new bytes are laid.
TEST_F(PayloadRoundTrip, ALayTakesWhatTheDigestReadOnlyOfFilesUnchangedSince) {
    if (auto untrusted = testing::untrusted_change_times(dir.path())) GTEST_SKIP() << *untrusted;
    const std::string setup = dir.join("setup");
    write_file(setup + "/AGENTS.md", "top\n");
    write_file(setup + "/skills/s/same.md", "same");
    write_file(setup + "/skills/s/changed.md", "before");
    write_file(setup + "/skills/s/swapped.md", "first");
    // Change times a later write could not be given again.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    core::RememberedFiles remembered;
    ASSERT_TRUE(core::digest_directory_tree(setup, &remembered));
    EXPECT_EQ(remembered.size(), 4u);

    struct stat before {};
    ASSERT_EQ(::stat((setup + "/skills/s/changed.md").c_str(), &before), 0);
    {
        const int fd = ::open((setup + "/skills/s/changed.md").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "after!", 6), 6);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    write_file(setup + "/skills/s/.new", "other");
    ASSERT_EQ(::rename((setup + "/skills/s/.new").c_str(), (setup + "/skills/s/swapped.md").c_str()), 0);

    std::set<std::string> read;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view shown) {
        if (op == "read" && shown.starts_with(setup)) read.emplace(shown.substr(setup.size() + 1));
        return 0;
    });
    auto laid = lay_tree_onto_target(target(), setup, std::nullopt, true, &remembered);
    ASSERT_TRUE(laid) << laid.error().display();
    EXPECT_EQ(*laid, (Strings{"AGENTS.md", "skills/s/changed.md", "skills/s/same.md", "skills/s/swapped.md"}));
    EXPECT_EQ(read, (std::set<std::string>{"skills/s/changed.md", "skills/s/swapped.md"}));
    EXPECT_EQ(read_file(target() + "/AGENTS.md"), "top\n");
    EXPECT_EQ(read_file(target() + "/skills/s/same.md"), "same");
    EXPECT_EQ(read_file(target() + "/skills/s/changed.md"), "after!");
    EXPECT_EQ(read_file(target() + "/skills/s/swapped.md"), "other");
}

// A directory the lay creates read-only takes its mode only after the files staged in it
// have been renamed into place: a user who is not the superuser could not rename into it
// afterwards. Here the calls show the order, whoever runs the test.
TEST_F(PayloadRoundTrip, AReadOnlyDirectoryTakesItsModeAfterItsFilesAreInPlace) {
    const std::string source = dir.join("source");
    write_file(source + "/skills/ro/SKILL.md", "locked");
    write_file(source + "/skills/open/SKILL.md", "open");
    ::chmod((source + "/skills/ro").c_str(), 0555);
    std::vector<std::pair<std::string, std::string>> calls;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            if (op == "rename" || op == "fchmod") calls.emplace_back(op, path);
            return 0;
        });
        auto result = lay_tree_files(target(), source, false);
        ASSERT_TRUE(result) << result.error().display();
    }
    const auto at = [&](const std::string& op, const std::string& path) {
        return std::find(calls.begin(), calls.end(), std::pair(op, path)) - calls.begin();
    };
    const auto end = static_cast<std::ptrdiff_t>(calls.size());
    ASSERT_LT(at("rename", target() + "/skills/ro/SKILL.md"), end);
    ASSERT_LT(at("fchmod", target() + "/skills/ro"), end);
    EXPECT_LT(at("rename", target() + "/skills/ro/SKILL.md"), at("fchmod", target() + "/skills/ro"));
    EXPECT_EQ(testing::mode_of(target() + "/skills/ro"), 0555u);
    EXPECT_EQ(read_file(target() + "/skills/ro/SKILL.md"), "locked");
    EXPECT_EQ(read_file(target() + "/skills/open/SKILL.md"), "open");
}

}  // namespace
}  // namespace vss::engine::payload_round_trip_test
