/*
 * Checks how a file below a target directory is observed: the directories on the way are walked
 * and noted by identity, and the file is read and stamped with identity, digest, length and mode.
 * An entry of the wrong kind is an error, while a missing one is a success without a file, and the
 * tests keep these two apart. The remaining tests cover the creation of missing parents, the
 * opening of a base directory, and the comparisons that later steps make with parents and stamps
 * observed earlier.
 */
#include "core/forward/target_observation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "forward_fixture.hpp"
#include "support/fault.hpp"

namespace vss::core::forward::target_observation_test {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::write_file;

TEST(TargetObservation, RefusesEveryFileThatIsNotAPlainStableFile) {
    struct Case {
        std::string name;
        std::string record_path;
        std::function<void(const ForwardTarget&)> arrange;
        // The refusal's text, naming what is in the way (none: the forward failure).
        std::function<std::string(const ForwardTarget&)> refusal = nullptr;
    };
    std::vector<Case> cases = {
        {"link on the way", "link/c.toml",
         [](const ForwardTarget& t) {
             // The link leads to a real directory that holds the wanted file, so following it
             // would work. The refusal is about the link itself.
             make_dirs(t.file("real"));
             write_file(t.file("real/c.toml"), "x");
             make_symlink("real", t.file("link"));
         },
         [](const ForwardTarget& t) { return not_directory_text(t.file("link")); }},
        {"a file on the way", "plain/c.toml", [](const ForwardTarget& t) { write_file(t.file("plain"), "x"); },
         [](const ForwardTarget& t) { return not_directory_text(t.file("plain")); }},
        {"final link", "c.toml",
         [](const ForwardTarget& t) {
             // Here too the link ends at an ordinary file, so the refusal does not come from a
             // missing or odd target.
             write_file(t.file("real.toml"), "x");
             make_symlink("real.toml", t.file("c.toml"));
         },
         [](const ForwardTarget& t) { return not_regular_text(t.file("c.toml")); }},
        {"hard link", "c.toml",
         [](const ForwardTarget& t) {
             write_file(t.file("c.toml"), "x");
             // The second name raises the link count of c.toml to 2, the number the refusal text
             // gives.
             ASSERT_EQ(::link(t.file("c.toml").c_str(), t.file("other").c_str()), 0);
         },
         [](const ForwardTarget& t) { return hard_links_text(t.file("c.toml"), 2); }},
        {"fifo", "c.toml", [](const ForwardTarget& t) { ASSERT_EQ(::mkfifo(t.file("c.toml").c_str(), 0644), 0); },
         [](const ForwardTarget& t) { return not_regular_text(t.file("c.toml")); }},
        {"directory", "c.toml", [](const ForwardTarget& t) { make_dirs(t.file("c.toml")); },
         [](const ForwardTarget& t) { return not_regular_text(t.file("c.toml")); }},
        {"over the bound", "c.toml",
         [](const ForwardTarget& t) { write_file(t.file("c.toml"), std::string(OBSERVED_FILE_LIMIT + 1, 'x')); }},
        {"invalid record name", "a/../c.toml", [](const ForwardTarget&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardTarget target;
        c.arrange(target);
        auto observed = observe_target_file(target.path, c.record_path);
        ASSERT_FALSE(observed);
        // A case without its own text passes an empty string, which stands for the general forward
        // failure.
        expect_refusal(observed.error(), c.refusal ? c.refusal(target) : "");
    }
}

TEST(TargetObservation, RefusesAFileRewrittenDuringTheRead) {
    ForwardTarget target;
    write_file(target.file("c.toml"), "old");
    int status_reads = 0;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        // The first status read passes untouched, so the observer starts from the old file. The
        // rewrite happens just ahead of the second one, which must then disagree. The count goes
        // up for this path alone, because the conditions before it are tested first.
        if (op == "stat" && path == target.file("c.toml") && ++status_reads == 2) {
            // Same size, new bytes and a new modification time.
            std::ofstream(target.file("c.toml"), std::ios::trunc) << "new";
            // The first entry leaves the access time alone and the second sets the modification
            // time to 12345 seconds. A fixed old time differs from the original however coarse the
            // file system's clock is.
            struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
            ::utimensat(AT_FDCWD, target.file("c.toml").c_str(), times, 0);
        }
        // Zero lets the intercepted call go ahead; an errno value would make it fail.
        return 0;
    });
    auto observed = observe_target_file(target.path, "c.toml");
    ASSERT_FALSE(observed);
    expect_forward_failure(observed.error());
}

TEST(TargetObservation, ObservesFileParentsAndMissingEntries) {
    ForwardTarget target;
    make_dirs(target.file("a"));
    // Exactly at the limit, which is still accepted. The refusal table above uses one byte more.
    write_file(target.file("top.toml"), std::string(OBSERVED_FILE_LIMIT, 'x'), 0640);
    write_file(target.file("a/in.json"), "{}", 0600);

    TargetObservation top = must(observe_target_file(target.path, "top.toml"));
    // A file directly in the target has no directories in between, and the target itself is not
    // listed.
    EXPECT_TRUE(top.parents.empty());
    ASSERT_TRUE(top.file);
    EXPECT_EQ(top.file->stamp.length, OBSERVED_FILE_LIMIT);
    EXPECT_EQ(top.file->stamp.mode, 0640u);
    struct stat st {};
    ASSERT_EQ(::stat(target.file("top.toml").c_str(), &st), 0);
    EXPECT_EQ(top.file->stamp.identity, identity_pair_of(st));

    TargetObservation nested = must(observe_target_file(target.path, "a/in.json"));
    ASSERT_TRUE(nested.file);
    EXPECT_EQ(nested.file->bytes, "{}");
    EXPECT_EQ(nested.file->stamp.digest, sha256_digest_text("{}"));
    ASSERT_EQ(::stat(target.file("a").c_str(), &st), 0);
    // Parents are keyed by their path relative to the target, and the file's own name is not among
    // them.
    EXPECT_EQ(nested.parents, (ParentMap{{"a", identity_pair_of(st)}}));

    TargetObservation missing_dir = must(observe_target_file(target.path, "a/b/c.toml"));
    // The walk stops at a/b, which does not exist, and keeps what it had found by then: just a.
    EXPECT_EQ(missing_dir.parents, nested.parents);
    EXPECT_FALSE(missing_dir.file);
    EXPECT_FALSE(must(observe_target_file(target.path, "absent.toml")).file);
}

TEST(ParentChain, MakesMissingDirectoriesWhenAsked) {
    ForwardTarget target;
    make_dirs(target.file("x"));
    // BaseDir is given the bare descriptor, so this owner has to stay alive through both calls.
    sys::UniqueFd base(target.dir_fd());
    // The last component names the file, so the directories wanted are x and x/y. With false
    // nothing is made: x is found, x/y is missing, and no directory is returned.
    ParentChain without = must(open_parent_chain(BaseDir{base.get(), target.path}, "x/y/z", false));
    EXPECT_FALSE(without.directory);
    EXPECT_EQ(without.parents.size(), 1u);

    ParentChain made = must(open_parent_chain(BaseDir{base.get(), target.path}, "x/y/z", true));
    ASSERT_TRUE(made.directory);
    struct stat x {}, y {};
    ASSERT_EQ(::stat(target.file("x").c_str(), &x), 0);
    ASSERT_EQ(::stat(target.file("x/y").c_str(), &y), 0);
    // z is absent from the map. It is the file's name, and no directory is made for it.
    EXPECT_EQ(made.parents, (ParentMap{{"x", identity_pair_of(x)}, {"x/y", identity_pair_of(y)}}));
    // The descriptor returned is the innermost parent, x/y, in which the file will be placed.
    EXPECT_EQ(must(directory_identity(made.directory->get())), identity_pair_of(y));
}

// Recorded by an earlier run, a directory is found again by its name (it may have been
// made anew); observed earlier in the same run, it must be the very same one.
TEST(ParentChain, RecordedParentsMayBeASubsetOfTheObserved) {
    ParentMap observed{{"a", {1, 2}}, {"a/b", {1, 3}}};
    // The two checks differ in a single point, so their shared rules are tested in one loop: an
    // empty record passes, a subset passes, and a recorded path that was not observed fails.
    for (auto check : {check_recorded_parents, check_same_parents}) {
        EXPECT_TRUE(check({}, observed));
        EXPECT_TRUE(check({{"a", {1, 2}}}, observed));
        EXPECT_FALSE(check({{"c", {1, 2}}}, observed));
    }
    // Same name, but identity {1, 9} where {1, 2} was observed. The check for recorded parents
    // lets this pass and the next one does not.
    EXPECT_TRUE(check_recorded_parents({{"a", {1, 9}}}, observed));
    EXPECT_FALSE(check_same_parents({{"a", {1, 9}}}, observed));
}

TEST(DirectoryPath, FollowsLinksAboveButNotTheLastComponent) {
    ForwardTarget target;
    make_dirs(target.tmp.join("real/inner"));
    make_symlink(target.tmp.join("real"), target.tmp.join("up"));
    make_symlink(target.tmp.join("real/inner"), target.tmp.join("last"));
    // up is a link, but it lies above the last component and is followed.
    EXPECT_TRUE(open_directory_path(target.tmp.join("up/inner")));
    // last is itself the link. It is refused although it leads to a real directory.
    auto refused = open_directory_path(target.tmp.join("last"));
    ASSERT_FALSE(refused);
    expect_refusal(refused.error(), not_directory_text(target.tmp.join("last")));
    EXPECT_FALSE(open_directory_path("/"));
}

TEST(FileMatchesContent, ComparesDigestLengthAndMode) {
    // The fields are identity, digest, length and mode. The wanted content has no identity, so {1,
    // 2} plays no part in the match.
    Stamp stamp{{1, 2}, sha256_digest_text("abc"), 3, 0644};
    EXPECT_TRUE(file_matches_content(stamp, content("abc", 0644)));
    EXPECT_FALSE(file_matches_content(stamp, content("abc", 0600)));
    // "abd" has the same length and mode as "abc", so the digest alone has to tell them apart.
    EXPECT_FALSE(file_matches_content(stamp, content("abd", 0644)));
    EXPECT_FALSE(file_matches_content(stamp, std::nullopt));
    EXPECT_FALSE(file_matches_content(std::nullopt, content("abc")));
    // No file found and no file wanted is a match. This is how a removal that has already happened
    // is recognised.
    EXPECT_TRUE(file_matches_content(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace vss::core::forward::target_observation_test
