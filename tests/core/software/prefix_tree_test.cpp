/*
 * Builds small real directory trees in temporary directories and checks how they are walked,
 * digested and compared. A test opens the tree's top directory, and the walk starts from that
 * descriptor, yielding a list of entries and a digest that must agree with each other. The same
 * digest is then reached by several routes: straight from the tree, from a collected list, and
 * through the observation of a whole software prefix. Refusals are checked by error kind and
 * message: an unobservable tree gives state_unavailable, while a tree or metadata at odds with the
 * records gives recovery_required.
 */
#include "core/software/prefix_tree.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <functional>

#include "core/digest/sha256.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::software::prefix_tree_test {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::TempDir;
using testing::write_file;

// Returns a value, so gtest's ASSERT macros, which need a void function, cannot be used here. A
// failed open is recorded as a test failure and an empty descriptor is returned, after which the
// calling test goes on.
sys::UniqueFd open_dir(const std::string& path) {
    auto fd = sys::open(path, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(fd) << path;
    return fd ? std::move(*fd) : sys::UniqueFd();
}

// Tests that pin a digest or compare modes set the bits with chmod because, unlike the mode given
// at creation, chmod is not filtered by the process umask. A failed ASSERT leaves this helper but
// does not stop the calling test.
void set_mode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// `with_source` states whether the error must carry an underlying cause; an unexpected cause is
// printed with the failure.
void expect_observation_failure(const ProviderError& error, bool with_source, const std::string& what) {
    EXPECT_EQ(error.kind, ProviderErrorKind::state_unavailable) << what;
    EXPECT_EQ(error.message, OBSERVATION_FAILURE_MESSAGE) << what;
    EXPECT_EQ(error.source.has_value(), with_source) << what << ": " << error.source.value_or("");
}

// Differs from an observation failure in its kind: the state could be read, but it contradicts
// what was recorded.
void expect_inconsistency(const ProviderError& error, const std::string& what) {
    EXPECT_EQ(error.kind, ProviderErrorKind::recovery_required) << what;
    EXPECT_EQ(error.message, SOFTWARE_INCONSISTENCY_MESSAGE) << what;
}

// A walk collecting entries, with its tag fed.
PrefixWalk collecting_walk() {
    PrefixWalk walk;
    walk.start = sys::monotonic_nanos();
    walk.entries.emplace();
    // The tag has to go in before the first record. The tests compare this digest with those of
    // stage_tree_digest and observe_stage_digest, and a hash depends on the order in which its
    // input is fed.
    digest_update_framed(walk.digest, STAGE_DIGEST_TAG);
    return walk;
}

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
    std::vector<std::string> paths;
    for (const Entry& e : entries) paths.push_back(e.path);
    return paths;
}

void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

void make_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    // Binding is what creates the socket entry in the file system, and the entry outlives the
    // closed descriptor. The strict length check above leaves room for a terminating zero, which
    // the zero-initialised address already holds.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// `levels` directories nested below `root`, each named "d"; returns the deepest.
std::string nest(const std::string& root, int levels) {
    // The top directory counts as depth 0, so `levels` is the depth of the returned directory.
    // With 2 levels below "/t" the result is "/t/d/d".
    std::string path = root;
    for (int i = 0; i < levels; ++i) path += "/d";
    make_dirs(path);
    return path;
}

TEST(FramedDigest, WorkedExamples) {
    // The expected strings are given explicit lengths because they contain zero bytes, at which a
    // plain literal would end. Octal 0755 is 0x1ED, so its four bytes are 0, 0, 1 and 0xED.
    EXPECT_EQ(big_endian_u64(3), std::string("\0\0\0\0\0\0\0\3", 8));
    EXPECT_EQ(big_endian_u32(0755), std::string("\0\0\1\xED", 4));
    Sha256 framed;
    digest_update_framed(framed, "abc");
    // A framed value is its length as eight big-endian bytes, then its bytes: "abc" is hashed as 8
    // + 3 = 11 bytes. With the length in front, "ab" followed by "c" cannot give the same input as
    // "a" followed by "bc".
    EXPECT_EQ(framed.finish_text(), sha256_digest_text(std::string("\0\0\0\0\0\0\0\3abc", 11)));

    TempDir dir;
    make_dirs(dir.join("empty"));
    set_mode(dir.join("empty"), 0755);
    sys::UniqueFd empty = open_dir(dir.join("empty"));
    // Pins the record format itself. Receipts store tree digests, so a change to the format that
    // alters this value would also stop stored digests from matching unchanged trees.
    EXPECT_EQ(*stage_digest(empty.get()),
              "sha256:a14c208a22b92d79efa934bdb0b844956aa425774ebc467d1f3ec305b53cedc7");

    // A file and a link: the content digest's raw bytes, the link's own bits and target.
    make_dirs(dir.join("tree"));
    set_mode(dir.join("tree"), 0755);
    write_file(dir.join("tree/a"), "hi", 0644);
    make_symlink("a", dir.join("tree/l"));
    sys::UniqueFd tree = open_dir(dir.join("tree"));
    EXPECT_EQ(*stage_digest(tree.get()),
              "sha256:78ab7294cd6c22b9855484713d505236382b726a4f34fe878969572fffa42133");
}

TEST(PrefixTree, RecordsInPreOrderOfNameBytes) {
    TempDir dir;
    const std::string root = dir.join("t");
    // The names "a" and "a-c" tell two orders apart. Sorting whole paths by bytes would put "a-c"
    // before "a/x", since '-' is 0x2D and '/' is 0x2F. The walk sorts names within a directory and
    // finishes "a" with its contents before it moves on to "a-c".
    write_file(root + "/b", "b");
    write_file(root + "/a-c", "ac");
    write_file(root + "/a/x", "x", 0750);
    make_symlink("/elsewhere", root + "/a/to-dir");
    make_dirs(dir.join("outside/inner"));
    make_symlink(dir.join("outside"), root + "/z");  // a link to a directory is not entered
    sys::UniqueFd fd = open_dir(root);
    PrefixWalk walk = collecting_walk();
    ASSERT_TRUE(observe_prefix_tree(walk, fd.get(), "", 0, ""));
    EXPECT_EQ(paths_of(*walk.entries), (std::vector<std::string>{"", "a", "a/to-dir", "a/x", "a-c", "b", "z"}));
    const std::vector<Entry>& e = *walk.entries;
    // A link's payload is its target text as stored; the target need not exist.
    EXPECT_EQ(e[2], (Entry{"a/to-dir", EntryKind::link, 0777, "/elsewhere"}));
    // A file's payload is the bare hex digest, so the seven characters of "sha256:" are cut off.
    EXPECT_EQ(e[3], (Entry{"a/x", EntryKind::file, 0750, sha256_digest_text("x").substr(7)}));
    EXPECT_EQ(e[6].payload, dir.join("outside"));
    // Seven records but a count of six: the start directory has a record and is not counted.
    EXPECT_EQ(walk.entry_count, 6u);

    // The collected list alone reproduces the walk's digest.
    std::string walked = walk.digest.finish_text();
    EXPECT_EQ(*stage_tree_digest(e), walked);
    auto observed = observe_stage_digest(fd.get());
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->digest, walked);
    EXPECT_EQ(observed->entries, e);
}

TEST(PrefixTree, RefusesWhatItCannotObserveExactly) {
    // One obstacle per case: kinds of entry that are neither file, directory nor link, a target
    // that cannot be written as UTF-8, and a depth one past the limit of 64. In the link target,
    // 0xE9 would open a three-byte UTF-8 sequence, but nothing follows it.
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> arrange;
    } cases[] = {
        {"a FIFO deep down", [](const std::string& r) { make_dirs(r + "/x/y"); make_fifo(r + "/x/y/pipe"); }},
        {"a socket", [](const std::string& r) { make_socket(r + "/s"); }},
        {"a link target that is not UTF-8", [](const std::string& r) { make_symlink("caf\xe9", r + "/l"); }},
        {"a directory at depth 65", [](const std::string& r) { nest(r, 65); }},
    };
    for (const Case& c : cases) {
        // A new tree per case keeps an earlier obstacle from causing a later refusal.
        TempDir dir;
        const std::string root = dir.join("t");
        make_dirs(root);
        c.arrange(root);
        sys::UniqueFd fd = open_dir(root);
        auto digest = stage_digest(fd.get());
        ASSERT_FALSE(digest) << c.name;
        expect_observation_failure(digest.error(), false, c.name);
    }
}

// A name no record can hold is named, with its bytes shown escaped and the way out, rather
// than told as a limit passed.
TEST(PrefixTree, NamesAnEntryWhoseNameIsNotUtf8) {
    TempDir dir;
    const std::string root = dir.join("t");
    // The bad name sits one directory down so that the message must show the path from the start
    // of the walk, with the byte 0xE9 written out as the four characters \xe9.
    write_file(root + "/x/caf\xe9", "");
    sys::UniqueFd fd = open_dir(root);
    auto digest = stage_digest(fd.get());
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(digest.error().message, "x/caf\\xe9 has a name that is not UTF-8, which this program cannot record; rename "
                                      "it or move it elsewhere, then run this again");
}

TEST(PrefixTree, DepthLimitIsInclusiveAndFilesAtTheLastLevelAreRecorded) {
    TempDir dir;
    const std::string root = dir.join("t");
    std::string deepest = nest(root, 64);
    write_file(deepest + "/file", "deep");
    sys::UniqueFd fd = open_dir(root);
    auto observed = observe_stage_digest(fd.get());
    ASSERT_TRUE(observed) << observed.error().message;
    // The start directory, 64 nested directories and the file make 66. The file lies below the
    // last permitted directory and is still recorded, because the limit applies to entering
    // directories.
    EXPECT_EQ(observed->entries.size(), 66u);
    EXPECT_EQ(observed->entries.back().kind, EntryKind::file);
}

TEST(PrefixTree, ExclusionsBinRecordAndIdentities) {
    TempDir dir;
    const std::string root = dir.join("t");
    write_file(root + "/.quarn-software/records.lock", "");
    write_file(root + "/.vesk-setup-system/x", "");
    write_file(root + "/bin/vesk", "#!/bin/sh\n", 0755);
    write_file(root + "/1.0.52/bin/vesk", "v", 0755);
    write_file(root + "/1.0.52/skip", "");
    // What a repair kept is left out at the top of a prefix, and only there.
    write_file(root + "/.kept-vesk-1-2-3-1.0.52/vesk", "mine", 0755);
    write_file(root + "/1.0.52/.kept-inside", "");
    sys::UniqueFd fd = open_dir(root);

    PrefixWalk walk = collecting_walk();
    // Drops the record of the top-level bin directory but still walks its contents: "bin/vesk" is
    // listed below without "bin". The bin inside the version tree keeps its record.
    walk.omit_bin_record = true;
    // Excluded paths are relative to the start of the walk and match the whole path, not just the
    // last name.
    walk.excluded_paths = {"1.0.52/skip"};
    ASSERT_TRUE(observe_prefix_tree(walk, fd.get(), "", 0, ".vesk-setup-system"));
    EXPECT_EQ(paths_of(*walk.entries), (std::vector<std::string>{"", "1.0.52", "1.0.52/.kept-inside", "1.0.52/bin",
                                                                 "1.0.52/bin/vesk", "bin/vesk"}));
    // The excluded path stays counted; the three top-level names left out do not.
    EXPECT_EQ(walk.entry_count, 7u);

    // Without a top-level name (a version tree), .quarn-software and a kept name are walked
    // like any other directory.
    PrefixWalk plain = collecting_walk();
    // An empty top-level name turns off the omissions made for a whole prefix. In byte order the
    // kept directory comes at index 1, its file "vesk" at 2 and ".quarn-software" at 3.
    ASSERT_TRUE(observe_prefix_tree(plain, fd.get(), "", 0, ""));
    EXPECT_EQ(plain.entries->at(1).path, ".kept-vesk-1-2-3-1.0.52");
    EXPECT_EQ(plain.entries->at(3).path, ".quarn-software");

    // Identities change the digest without changing the records.
    PrefixWalk a = collecting_walk(), b = collecting_walk();
    // Walks over the same tree differ in this flag alone, so the differing digests below can come
    // from nothing else.
    b.feed_identities = true;
    ASSERT_TRUE(observe_prefix_tree(a, fd.get(), "", 0, ""));
    ASSERT_TRUE(observe_prefix_tree(b, fd.get(), "", 0, ""));
    EXPECT_EQ(*a.entries, *b.entries);
    EXPECT_NE(a.digest.finish_text(), b.digest.finish_text());
}

TEST(PrefixTree, SameObservedMetadata) {
    struct stat a{};
    a.st_dev = 1;
    a.st_ino = 2;
    a.st_size = 3;
    a.st_mode = S_IFREG | 0644;
    a.st_mtim = {10, 20};
    struct stat b = a;
    EXPECT_TRUE(same_observed_metadata(a, b));
    // The file type stays the same and just the permission bits change, which must already count
    // as a difference.
    b.st_mode = S_IFREG | 0755;
    EXPECT_FALSE(same_observed_metadata(a, b));
    b = a;
    // One nanosecond, from 20 to 21, is enough; comparing whole seconds would miss it.
    b.st_mtim.tv_nsec = 21;
    EXPECT_FALSE(same_observed_metadata(a, b));
    b = a;
    b.st_nlink = 7;  // not compared
    EXPECT_TRUE(same_observed_metadata(a, b));
}

TEST(SoftwarePrefixObservation, AbsentPresentAndRefused) {
    TempDir dir;
    const std::string absent_digest = "sha256:3494eda203ab4f29b22beabf2d06ccf602f1ce127aa1c293144fd4074a4353c5";
    // A missing prefix is a valid observation, not an error. Both paths give the same digest, so
    // the path is not part of it, and a missing parent counts the same as a missing last
    // component.
    for (const std::string& path : {dir.join("missing"), dir.join("missing/deeper")}) {
        auto seen = observe_software_prefix(path, ".vesk-setup-system");
        ASSERT_TRUE(seen) << path;
        EXPECT_EQ(seen->digest, absent_digest);
        EXPECT_FALSE(seen->present);
        EXPECT_TRUE(seen->empty);
    }

    // Only the two top-level names left out: present, empty, the prefix's own bits bound.
    const std::string prefix = dir.join("p");
    write_file(prefix + "/.quarn-software/records.lock", "");
    write_file(prefix + "/.vesk-setup-system/anything", "");
    set_mode(prefix, 0755);
    auto seen = observe_software_prefix(prefix, ".vesk-setup-system");
    ASSERT_TRUE(seen) << seen.error().message;
    // The value holds in a new temporary directory on each run, so neither the path, inode numbers
    // nor timestamps can enter this digest. The mode does, which is why it is set to 0755 first.
    EXPECT_EQ(seen->digest, "sha256:ae5f85a384faf4bd6e39492b85de787842eddb97673b78c525323c5a65e69745");
    EXPECT_TRUE(seen->present);
    EXPECT_TRUE(seen->empty);
    set_mode(prefix, 0700);
    auto changed = observe_software_prefix(prefix, ".vesk-setup-system");
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->digest, seen->digest);
    // One version directory is enough to end the "empty" state that held while just the two
    // omitted names were there.
    make_dirs(prefix + "/1.0.52");
    EXPECT_FALSE(observe_software_prefix(prefix, ".vesk-setup-system")->empty);

    write_file(dir.join("file"), "");
    make_symlink(prefix, dir.join("link"));
    make_dirs(dir.join("fifo"));
    make_fifo(dir.join("fifo/bin"));
    // Paths that must be refused rather than reported as absent. "file/below" does not exist
    // either, but its parent is a regular file, so it is not treated like "missing/deeper". "link"
    // leads to a good prefix and is refused because the prefix itself may not be a link.
    struct Case {
        std::string path;
        bool with_source;
    } refused[] = {
        {"", false}, {"relative/p", false}, {"/", false}, {dir.join("p/.."), false},
        {dir.join("file"), false}, {dir.join("file/below"), false}, {dir.join("link"), false},
        {dir.join("fifo"), false}, {dir.join("caf\xe9"), false},
    };
    for (const Case& c : refused) {
        auto r = observe_software_prefix(c.path, ".vesk-setup-system");
        ASSERT_FALSE(r) << c.path;
        expect_observation_failure(r.error(), c.with_source, c.path);
    }
    // The state directory's name must be a single path component, so one with a slash is refused
    // even though the prefix is good.
    auto bad_state_name = observe_software_prefix(prefix, "a/b");
    ASSERT_FALSE(bad_state_name);

    // A stray entry in the metadata directory keeps the metadata check's own error.
    write_file(prefix + "/.quarn-software/stray", "");
    auto stray = observe_software_prefix(prefix, ".vesk-setup-system");
    ASSERT_FALSE(stray);
    expect_inconsistency(stray.error(), "stray metadata entry");

    // Staleness has its own kind, which lets a caller tell a prefix that changed in the meantime
    // from one that cannot be read or that contradicts its records.
    EXPECT_EQ(prefix_changed_error().kind, ProviderErrorKind::stale);
    EXPECT_EQ(prefix_changed_error().message, "the software prefix changed before operation admission");
}

// These two builders make entries in memory, so lists can be tested that no directory on disk
// would give. Their defaults are valid, and a case spells out just the part that is wrong.
Entry dir_entry(std::string path, std::uint32_t mode = 0755) { return {std::move(path), EntryKind::directory, mode, ""}; }
Entry file_entry(std::string path, std::string hex = std::string(64, 'a')) {
    return {std::move(path), EntryKind::file, 0644, std::move(hex)};
}

TEST(StageTreeDigest, RefusesListsNoWalkCouldHaveMade) {
    // Each list breaks a rule of the walk's output: a start directory with an empty path comes
    // first, parents precede their children, paths are unique and in plain form, and the payload
    // fits the kind. The mode 010000 is octal, one above the largest permitted 07777.
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    } cases[] = {
        {"empty list", {}},
        {"first entry not the start directory", {file_entry("a")}},
        {"start directory with a path", {dir_entry("x")}},
        {"duplicate path", {dir_entry(""), file_entry("a"), file_entry("a")}},
        {"child before its parent", {dir_entry(""), file_entry("d/a"), dir_entry("d")}},
        {"parent is a file", {dir_entry(""), file_entry("d"), file_entry("d/a")}},
        {"doubled slash", {dir_entry(""), dir_entry("d"), file_entry("d//a")}},
        {"trailing slash", {dir_entry(""), dir_entry("d/")}},
        {"single-dot component", {dir_entry(""), dir_entry("d"), file_entry("d/./a")}},
        {"backslash", {dir_entry(""), file_entry("a\\b")}},
        {"upper-case hex", {dir_entry(""), file_entry("a", std::string(64, 'A'))}},
        {"short hex", {dir_entry(""), file_entry("a", std::string(63, 'a'))}},
        {"directory with a payload", {dir_entry(""), {"d", EntryKind::directory, 0755, "x"}}},
        {"mode past 0o7777", {dir_entry(""), dir_entry("d", 010000)}},
        {"link target too long", {dir_entry(""), {"l", EntryKind::link, 0777, std::string(8193, 'x')}}},
    };
    for (const Case& c : cases) {
        auto r = stage_tree_digest(c.entries);
        ASSERT_FALSE(r) << c.name;
        expect_observation_failure(r.error(), false, c.name);
    }
    // A well-formed list with the same builders is accepted, which ties the refusals above to
    // their particular defects.
    EXPECT_TRUE(stage_tree_digest({dir_entry(""), dir_entry("d"), file_entry("d/a"), {"l", EntryKind::link, 0777, "d"}}));
}

TEST(CompareStageTree, PartOfTheRecordsPassesAnythingElseIsInconsistent) {
    TempDir dir;
    const std::string pristine = dir.join("v");
    write_file(pristine + "/vesk", "program", 0755);
    write_file(pristine + "/lib/data", "data");
    sys::UniqueFd fd = open_dir(pristine);
    auto recorded = observe_stage_digest(fd.get());
    ASSERT_TRUE(recorded);
    // Four entries: the start directory, "lib", "lib/data" and "vesk".
    EXPECT_EQ(compare_stage_tree(fd.get(), recorded->entries)->size(), 4u);

    // Removing a recorded file is the one change that passes, since the tree is then still a part
    // of the records. The changed content "other!!" has seven bytes like "program", so the size
    // cannot give it away and the content digest must.
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> change;
        bool passes;
        std::string first;  // the first path that differs, a missing one counted ("" for the tree)
    } cases[] = {
        {"a recorded file removed", [](const std::string& r) { ASSERT_EQ(::unlink((r + "/lib/data").c_str()), 0); }, true,
         "lib/data"},
        {"a file added", [](const std::string& r) { write_file(r + "/extra", ""); }, false, "extra"},
        {"a mode changed", [](const std::string& r) { set_mode(r + "/vesk", 0700); }, false, "vesk"},
        {"content changed", [](const std::string& r) { write_file(r + "/vesk", "other!!", 0755); }, false, "vesk"},
        {"the tree's own mode changed", [](const std::string& r) { set_mode(r, 0700); }, false, ""},
        // Found before what is missing.
        {"a file removed and one added",
         [](const std::string& r) {
             // The missing "lib/data" sorts before "zz", yet "zz" is expected as the first
             // difference: what is present is checked in full before absences are looked at.
             ASSERT_EQ(::unlink((r + "/lib/data").c_str()), 0);
             write_file(r + "/zz", "");
         },
         false, "zz"},
    };
    for (const Case& c : cases) {
        // The case name serves as the directory name, so names in the table must be unique and
        // must not contain a slash.
        const std::string root = dir.join(c.name);
        testing::copy_tree(pristine, root);
        c.change(root);
        sys::UniqueFd changed = open_dir(root);
        auto r = compare_stage_tree(changed.get(), recorded->entries);
        EXPECT_EQ(r.has_value(), c.passes) << c.name;
        if (!r) expect_inconsistency(r.error(), c.name);
        // With false, recorded paths that are missing are ignored, so a change that passes gives
        // nullopt. With true, as below, they are reported. An empty string is a real answer, the
        // tree's own directory, and differs from nullopt.
        auto present = first_tree_difference(changed.get(), recorded->entries, false);
        ASSERT_TRUE(present) << c.name;
        EXPECT_EQ(*present, c.passes ? std::nullopt : std::optional<std::string>(c.first)) << c.name;
        auto missing = first_tree_difference(changed.get(), recorded->entries, true);
        ASSERT_TRUE(missing) << c.name;
        EXPECT_EQ(*missing, std::optional<std::string>(c.first)) << c.name;
    }
    // The cases changed copies, so the original tree still matches its records here.
    auto unchanged = first_tree_difference(fd.get(), recorded->entries, true);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, std::nullopt);
    // A list no walk could make is refused as inconsistent before anything is read.
    auto bad = compare_stage_tree(fd.get(), {file_entry("a")});
    ASSERT_FALSE(bad);
    expect_inconsistency(bad.error(), "refused list");
}

}  // namespace
}  // namespace vss::core::software::prefix_tree_test
