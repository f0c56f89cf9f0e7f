/*
 * Checks the hashing of an installed executable below a prefix, the stamping of single names in
 * `bin`, and the use of recorded stamps to tell whether `bin` still holds the same exposure. The
 * first tests call the observing functions directly; the snapshot tests set up an exposure by
 * hand, have it recorded, and then alter either the record or the disk. Fault hooks inject no
 * errors here: they act at a chosen system call, to change a file during its read or to note that
 * a read happened, and return 0 so that the call goes ahead.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>

#include "core/digest/sha256.hpp"
#include "core/software/exposure_fixture.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_recheck.hpp"
#include "support/fault.hpp"

namespace vss::core::software::exposure_observation_test {
namespace {

TEST(ObserveExposure, HashesAFileBeneathPlainDirectoriesOnly) {
    ExposurePrefix prefix;
    // The link leads to a real tree that holds the executable, so a refusal of linked/vesk comes
    // from the link and not from a missing file.
    testing::make_symlink(prefix.path + "/1.0.52", prefix.path + "/linked");
    testing::make_dirs(prefix.path + "/1.0.52/sub");
    testing::write_file(prefix.path + "/1.0.52/sub/empty", "");
    // Two fields give three outcomes: a digest means success, no digest with the flag set means
    // exactly the instability text, and no digest without it means some other error.
    struct Case {
        std::string relative;
        std::optional<std::string> digest;  // none: refused
        bool instability = false;           // refused with the instability text
    };
    // Position matters for dots: 1.0.52//sub/./empty reaches the file, while a leading ./ is
    // refused. The .. and absolute forms are refused even though they lead to an existing file.
    const std::vector<Case> cases = {
        {"1.0.52/vesk", sha256_digest_text(ExposurePrefix::executable_bytes(NEW_VERSION))},
        {"1.0.52//sub/./empty", sha256_digest_text("")},
        {"./1.0.52/vesk", std::nullopt, true},
        {"1.0.52/../1.0.52/vesk", std::nullopt, true},
        {prefix.path + "/1.0.52/vesk", std::nullopt, true},
        {"", std::nullopt, true},
        {"1.0.52", std::nullopt, true},       // a directory at the end
        {"linked/vesk", std::nullopt, false},  // a link on the way: the open's error
        {"1.0.52/missing", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        auto observed = observe_exposure(prefix.get(), c.relative);
        if (c.digest) {
            ASSERT_TRUE(observed) << observed.error();
            EXPECT_EQ(observed->digest, *c.digest);
            // Descriptors 0 to 2 are the standard streams, so a directory opened while those are
            // in use gets 3 or more.
            EXPECT_GE(observed->directory.get(), 3);
            continue;
        }
        ASSERT_FALSE(observed);
        // Compared in both directions: an ordinary open error must not pass for instability, nor
        // the reverse.
        EXPECT_EQ(observed.error() == EXPOSURE_INSTABILITY_TEXT, c.instability) << observed.error();
        // The result is moved from here, so the look at its error has to come first.
        expect_refused(observation_io_error(std::move(observed)), true);
    }
}

TEST(ObserveExposure, AFileThatChangesWhileReadIsNotHashed) {
    ExposurePrefix prefix;
    const std::string file = prefix.executable(NEW_VERSION);
    // The cases run in order on one file. The first leaves an extra x at its end, and the second
    // puts the original bytes back under a new inode before the third touches it.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"appended", [&] { testing::write_file(file, ExposurePrefix::executable_bytes(NEW_VERSION) + "x", 0755); }},
        {"replaced by a rename",
         [&] {
             // The bytes and mode are the same as at the start, so comparing content alone could
             // not be relied on to show the swap.
             testing::write_file(file + ".new", ExposurePrefix::executable_bytes(NEW_VERSION), 0755);
             ASSERT_TRUE(sys::rename(file + ".new", file));
         }},
        {"touched",
         [&] {
             // The first entry is the access time, left alone; the second sets the modification
             // time to 12345 s and 678 ns after the epoch. Bytes, size and inode stay as they
             // were.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        bool changed = false;
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
            // Acts on the first read only, when the file is already open. The flag is set before
            // the change runs, so a read made by the change could not start it again.
            if (op == "read" && !changed) {
                changed = true;
                change();
            }
            return 0;
        });
        auto observed = observe_exposure(prefix.get(), NEW_VERSION + "/vesk");
        ASSERT_FALSE(observed);
        EXPECT_EQ(observed.error(), EXPOSURE_INSTABILITY_TEXT);
    }
}

TEST(ObserveBinEntry, StampsWhatTheNameItselfHolds) {
    ExposurePrefix prefix;
    testing::make_dirs(prefix.bin());
    // The target does not exist, so an observer that followed the link would find nothing to
    // stamp.
    testing::make_symlink("/nowhere/at/all", prefix.bin("dangling"));
    // This file is exactly as long as the bound passed below and the next is one byte past it, so
    // the pair fixes the limit as inclusive.
    testing::write_file(prefix.bin("v1024"), std::string(1024, 'v'), 0640);
    testing::write_file(prefix.bin("v1025"), std::string(1025, 'v'), 0640);
    testing::make_dirs(prefix.bin("directory"));
    // A plain read-only open of a FIFO waits for a writer, and none comes here, so observing it
    // that way would hang the test.
    ASSERT_EQ(::mkfifo(prefix.bin("fifo").c_str(), 0600), 0);
    auto bin = sys::open(prefix.bin(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(bin);

    auto link = observe_bin_entry(bin->get(), "dangling", 1024);
    ASSERT_TRUE(link && *link);
    EXPECT_TRUE((*link)->link);
    EXPECT_EQ((*link)->content, "/nowhere/at/all");
    // The length of a link is that of its target text: 8 + 3 + 4 characters, with no terminator
    // counted.
    EXPECT_EQ((*link)->length, 15u);

    auto file = observe_bin_entry(bin->get(), "v1024", 1024);
    ASSERT_TRUE(file && *file);
    EXPECT_FALSE((*file)->link);
    // Only the permission bits are kept; with the file type included, a regular file would show
    // 0100640.
    EXPECT_EQ((*file)->mode, 0640u);
    EXPECT_EQ((*file)->content, sha256_digest_text(std::string(1024, 'v')));

    // A missing name is a successful observation of nothing, kept apart from the refusals below.
    auto absent = observe_bin_entry(bin->get(), "missing", 1024);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // The hook is installed after the observations that do read content, so that their reads are
    // not counted.
    bool read = false;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
        read = read || op == "read";
        return 0;
    });
    expect_refused(observe_bin_entry(bin->get(), "v1025", 1024), false);
    EXPECT_FALSE(read) << "an oversized name is refused before its content is read";
    // The bound is 1048576 here because a directory's own size, often 4096, would exceed 1024 and
    // could have it refused for length instead of type.
    expect_refused(observe_bin_entry(bin->get(), "directory", 1u << 20), true);
    expect_refused(observe_bin_entry(bin->get(), "fifo", 1024), true);
}

// What `bin` holds for a recorded snapshot, changed one way per case.
TEST(PredecessorSnapshot, ChecksIdentitiesNamesAndStamps) {
    struct Case {
        std::string name;
        std::function<void(Snapshot&)> change;
        bool accepted;
    };
    // Entry 0 is the command link, 1 the version file and 2 the manifest. The limits are tried one
    // step past: mode 010000 is 4096 where 07777 is 4095, and length 1025 stands against 1024. The
    // altered link text is accepted, so this check does not hold the stamp against the link on
    // disk.
    const std::vector<Case> cases = {
        {"as observed", [](Snapshot&) {}, true},
        {"another prefix identity", [](Snapshot& s) { s.root_identity.inode += 1; }, false},
        {"another bin identity", [](Snapshot& s) { s.bin_identity.device += 1; }, false},
        {"two entries", [](Snapshot& s) { s.entries.pop_back(); }, false},
        // As an installation records an exposure it puts right.
        {"only two stamps", [](Snapshot& s) { s.entries[2].stamp.reset(); }, true},
        {"no stamps", [](Snapshot& s) { for (auto& e : s.entries) e.stamp.reset(); }, true},
        {"names out of order", [](Snapshot& s) { std::swap(s.entries[1].name, s.entries[2].name); }, false},
        {"version file recorded as a link", [](Snapshot& s) { s.entries[1].stamp->link = true; }, false},
        {"command link to any text", [](Snapshot& s) { s.entries[0].stamp->content = "relative/text"; }, true},
        {"mode past 0o7777", [](Snapshot& s) { s.entries[2].stamp->mode = 010000; }, false},
        {"version file past its bound", [](Snapshot& s) { s.entries[1].stamp->length = 1025; }, false},
        {"manifest digest in upper case",
         [](Snapshot& s) { s.entries[2].stamp->content = "sha256:" + std::string(64, 'A'); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExposurePrefix prefix;
        prefix.expose_by_hand(OLD_VERSION);
        auto snapshot = open_or_create_bin(prefix.path, "vesk", "vesk");
        ASSERT_TRUE(snapshot) << snapshot.error().display();
        // Only the record in memory is edited; `bin` on disk stays as it was observed.
        c.change(*snapshot);
        auto checked = check_predecessor_snapshot(*snapshot, prefix.path, "vesk");
        if (c.accepted) {
            EXPECT_TRUE(checked) << checked.error().display();
        } else {
            expect_refused(checked, false);
        }
    }
}

TEST(PredecessorSnapshot, UnchangedOnlyWhileBinHoldsExactlyIt) {
    const std::vector<std::pair<std::string, std::function<void(const ExposurePrefix&)>>> changes = {
        {"version file rewritten with the same bytes",
         [](const ExposurePrefix& p) {
             // Writing beside the file and renaming over it gives the same bytes under another
             // inode, which must count as a change.
             testing::write_file(p.bin(".tmp"), OLD_VERSION, 0600);
             ASSERT_TRUE(sys::rename(p.bin(".tmp"), p.bin(".vesk.version")));
         }},
        {"manifest mode changed", [](const ExposurePrefix& p) { ASSERT_EQ(::chmod(p.bin(".vesk.manifest.json").c_str(), 0644), 0); }},
        {"command re-pointed",
         [](const ExposurePrefix& p) {
             // A symbolic link cannot be made over an existing name, so the old one is removed
             // first.
             ASSERT_TRUE(sys::unlink(p.bin("vesk")));
             testing::make_symlink(p.executable(NEW_VERSION), p.bin("vesk"));
         }},
        {"command removed", [](const ExposurePrefix& p) { ASSERT_TRUE(sys::unlink(p.bin("vesk"))); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ExposurePrefix prefix;
        prefix.expose_by_hand(OLD_VERSION);
        auto snapshot = open_or_create_bin(prefix.path, "vesk", "vesk");
        ASSERT_TRUE(snapshot) << snapshot.error().display();
        // Verified once before the change, so that the refusal after it can only come from the
        // change.
        EXPECT_TRUE(verify_exposure_unchanged(*snapshot, prefix.path, "vesk"));
        change(prefix);
        expect_refused(verify_exposure_unchanged(*snapshot, prefix.path, "vesk"), false);
    }
}

}  // namespace
}  // namespace vss::core::software::exposure_observation_test
