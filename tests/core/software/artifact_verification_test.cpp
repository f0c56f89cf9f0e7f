/*
 * Checks that a file is accepted as an artifact only when it matches the row that pins its length
 * and SHA-256 digest, and that refusals carry the right error kind, message and source. Pinned
 * builds the row from known bytes, real files, links and a FIFO are laid out in a temporary
 * directory, and the row and path go to the verifier. A successful call gives a reader, whose
 * bytes and later identity check are tested too. For files that change during the read, a scripted
 * clock passed to the verifier makes the change between two blocks.
 */
#include "core/software/artifact_verification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::software::artifact_verification_test {
namespace {

using archive::ARTIFACT_BLOCK_SIZE;
using testing::TempDir;

// A row pinning `bytes` (or another digest or length). The row's texts are views of this
// value, so it is made when used.
struct Pinned {
    std::string digest;
    std::uint64_t length = 0;
    // By default both digest and length come from the bytes, so the row matches them. Overriding
    // one leaves the other true, which lets a case break a single check at a time.
    explicit Pinned(const std::string& bytes, std::optional<std::uint64_t> other_length = std::nullopt,
                    std::optional<std::string> other_digest = std::nullopt)
        : digest(other_digest.value_or(sha256_digest_text(bytes))), length(other_length.value_or(bytes.size())) {}
    // In a call such as verify_software_artifact(Pinned(bytes).row(), path) the temporary lives
    // until the whole expression ends, so the views hold during the call. A row stored from a
    // temporary Pinned would dangle.
    PlatformArtifact row() const {
        return PlatformArtifact{"linux/x86_64", "https://example.invalid/vesk", digest, "", length,
                                ArchiveKind::executable};
    }
};

// The directory iterator's own descriptor is counted as well. It is there in every count, so
// comparing two counts is sound while a single count is one too high.
std::size_t open_descriptor_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Gives the same bytes for the same size on each run. The i / 7 term breaks the 256-byte repeat
// that i * 131 alone would have: byte 0 is 0 but byte 256 is 36, so data read from a wrong offset
// is more likely to show.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

TEST(ArtifactVerification, RefusalsNameTheirCauseAndLeaveNothingOpen) {
    TempDir dir;
    const std::string bytes = "#!/bin/sh\necho vesk\n";
    testing::write_file(dir.join("vesk"), bytes);
    testing::write_file(dir.join("short"), std::string(999, 'x'));
    testing::make_dirs(dir.join("tree"));
    testing::make_symlink(dir.join("vesk"), dir.join("link"));
    // Nothing ever writes to this FIFO, so an open that waited for a writer would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0644), 0);
    // The first 7 characters, "sha256:", stay in lower case and only the hex digits are raised.
    // The digest then has the same value but different text, and the last case expects that to be
    // refused.
    const std::string upper = "sha256:" + [&] {
        std::string hex = sha256_digest_text(bytes).substr(7);
        for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    }();
    const std::string not_stable(archive::ARTIFACT_NOT_STABLE);
    const std::string differs(archive::ARTIFACT_DIFFERS);

    struct Case {
        std::string what;
        std::string path;
        Pinned pinned;
        ProviderErrorKind kind;
        std::string message;
        bool source;
    };
    // Some cases also fix which check wins. The file pinned above the limit holds only 20 bytes,
    // yet the answer is the limit message and not a length mismatch. The FIFO is pinned as empty,
    // so its kind and not its length must refuse it. The "other bytes" row has the file's true
    // length, which leaves the digest to decide.
    const std::vector<Case> cases = {
        {"empty path", "", Pinned(bytes), ProviderErrorKind::integrity_mismatch, differs, false},
        {"the root", "/", Pinned(bytes), ProviderErrorKind::integrity_mismatch, differs, false},
        {"ends in ..", dir.join("tree/.."), Pinned(bytes), ProviderErrorKind::integrity_mismatch, differs, false},
        {"absent", dir.join("absent"), Pinned(bytes), ProviderErrorKind::state_unavailable, not_stable, true},
        {"parent absent", dir.join("absent/vesk"), Pinned(bytes), ProviderErrorKind::state_unavailable, not_stable,
         true},
        {"a link at the name", dir.join("link"), Pinned(bytes), ProviderErrorKind::state_unavailable, not_stable,
         true},
        {"a FIFO", dir.join("fifo"), Pinned(""), ProviderErrorKind::state_unavailable,
         std::string(ARTIFACT_NOT_BOUNDED), false},
        {"a directory", dir.join("tree"), Pinned(""), ProviderErrorKind::state_unavailable,
         std::string(ARTIFACT_NOT_BOUNDED), false},
        {"pinned length above 8 GiB", dir.join("vesk"), Pinned(bytes, ARTIFACT_LENGTH_LIMIT + 1),
         ProviderErrorKind::state_unavailable, std::string(ARTIFACT_NOT_BOUNDED), false},
        {"one byte short", dir.join("short"), Pinned(std::string(1000, 'x')), ProviderErrorKind::integrity_mismatch,
         "software artifact is 999 bytes; the plan named 1000", false},
        {"other bytes", dir.join("vesk"), Pinned(std::string(bytes.size(), 'y')),
         ProviderErrorKind::integrity_mismatch,
         "software artifact hashes to " + sha256_digest_text(bytes) + "; the plan named " +
             sha256_digest_text(std::string(bytes.size(), 'y')),
         false},
        {"upper-case pinned digest", dir.join("vesk"), Pinned(bytes, std::nullopt, upper),
         ProviderErrorKind::integrity_mismatch,
         "software artifact hashes to " + sha256_digest_text(bytes) + "; the plan named " + upper, false},
    };
    // Taken after the setup, so that a higher count inside the loop can only come from a
    // verification that kept a descriptor.
    const std::size_t before = open_descriptor_count();
    for (const Case& c : cases) {
        auto verified = verify_software_artifact(c.pinned.row(), c.path);
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.error().kind, c.kind) << c.what;
        EXPECT_EQ(verified.error().message, c.message) << c.what;
        EXPECT_EQ(verified.error().source.has_value(), c.source) << c.what;
        EXPECT_EQ(open_descriptor_count(), before) << c.what;
    }
}

TEST(ArtifactVerification, ALinkInTheParentIsFollowedAndARelativePathIsTheWorkingDirectorys) {
    TempDir dir;
    const std::string bytes = pattern(300);
    testing::make_dirs(dir.join("real"));
    testing::write_file(dir.join("real/vesk"), bytes);
    testing::make_symlink(dir.join("real"), dir.join("via"));
    // Only a link at the last name is refused, as the table above shows; a link among the parent
    // directories is followed.
    EXPECT_TRUE(verify_software_artifact(Pinned(bytes).row(), dir.join("via/vesk")));

    const auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked and a failed check cannot leave later tests in a directory that is about to go.
    std::filesystem::current_path(dir.join("real"));
    auto relative = verify_software_artifact(Pinned(bytes).row(), "vesk");
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(relative);
}

TEST(ArtifactVerification, OneDigestPerStartedBlockAndTheReaderYieldsTheSameBytes) {
    TempDir dir;
    // The sizes sit on both sides of the block edges, where a lost last block or an extra empty
    // one would show.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, ARTIFACT_BLOCK_SIZE - 1, ARTIFACT_BLOCK_SIZE,
                             ARTIFACT_BLOCK_SIZE + 1, 2 * ARTIFACT_BLOCK_SIZE, 2 * ARTIFACT_BLOCK_SIZE + 17}) {
        const std::string bytes = pattern(size);
        const std::string path = dir.join("a" + std::to_string(size));
        testing::write_file(path, bytes);
        const Pinned pinned(bytes);

        auto fd = sys::open(path, O_RDONLY);
        ASSERT_TRUE(fd);
        auto hashed = hash_artifact_blocks(fd->get(), pinned.row());
        ASSERT_TRUE(hashed) << size << hashed.error().display();
        // Rounds up: an empty file has 0 blocks, a full block 1, and one byte more 2.
        ASSERT_EQ(hashed->blocks.size(), (size + ARTIFACT_BLOCK_SIZE - 1) / ARTIFACT_BLOCK_SIZE) << size;
        for (std::size_t i = 0; i < hashed->blocks.size(); ++i) {
            Sha256 block;
            // substr stops at the end of the bytes, so the last block is hashed at its real
            // length, without padding.
            block.update(std::string_view(bytes).substr(i * ARTIFACT_BLOCK_SIZE, ARTIFACT_BLOCK_SIZE));
            EXPECT_EQ(hashed->blocks[i], block.finish()) << size << " block " << i;
        }
        EXPECT_EQ(hashed->digest, pinned.digest);

        auto reader = verify_software_artifact(pinned.row(), path);
        ASSERT_TRUE(reader) << size << reader.error().display();
        EXPECT_EQ(reader->length(), size);
        EXPECT_EQ(reader->expected_sha256(), pinned.digest);
        std::string read_back(size, '\0');
        // Verification has already read the whole file, so this also shows that the reader starts
        // again from the first byte.
        ASSERT_TRUE(archive::read_artifact_exact(*reader, read_back.data(), size));
        EXPECT_EQ(read_back, bytes) << size;
        char more = 0;
        // Once all bytes are taken, a further read succeeds with a count of 0 and is not an error.
        EXPECT_EQ(*archive::read_verified_artifact(*reader, &more, 1), 0u);
    }
}

// The clock is read once at the start and once before each block; the test's clock acts
// on the file at a chosen reading.
struct ClockActing {
    // One value per call, in order; later calls repeat the last, so {0} is a clock that stands
    // still. It must not be empty, because back() needs an element.
    std::vector<std::int64_t> readings;
    std::size_t at_reading = 0;
    std::function<void()> action;
    std::size_t calls = 0;
    // The returned clock holds a pointer to this object, which must therefore outlive it and not
    // be moved meanwhile.
    MonotonicClock clock() {
        return [this] {
            const std::size_t n = calls++;
            // Runs before the reading is returned, so the file has changed by the time the block
            // after that reading is read.
            if (action && n == at_reading) action();
            return n < readings.size() ? readings[n] : readings.back();
        };
    }
};

TEST(ArtifactVerification, TheReadBudgetAndFilesThatChangeWhileRead) {
    TempDir dir;
    const std::string bytes = pattern(3 * ARTIFACT_BLOCK_SIZE);
    const std::string path = dir.join("vesk");
    const Pinned pinned(bytes);
    constexpr std::int64_t BUDGET = archive::ARTIFACT_READ_BUDGET_NANOS;
    const std::string not_stable(archive::ARTIFACT_NOT_STABLE);
    const std::string differs(archive::ARTIFACT_DIFFERS);

    struct Case {
        std::string what;
        std::vector<std::int64_t> readings;
        std::size_t at_reading;
        std::function<void()> action;
        std::optional<ProviderErrorKind> kind;  // none: verified
        std::string message;
        std::optional<std::string> source;
    };
    // Three blocks take four readings: the start is number 0 and the blocks follow as 1, 2 and 3.
    // A last reading of BUDGET is still allowed, and one nanosecond more is not. The file grows or
    // shrinks at reading 2, after the first block; shrunk, it has just 5 bytes left for the
    // second.
    const std::vector<Case> cases = {
        {"exactly the budget", {0, 0, 0, BUDGET}, 0, nullptr, std::nullopt, "", std::nullopt},
        {"a clock going back", {BUDGET, 0, 0, 0}, 0, nullptr, std::nullopt, "", std::nullopt},
        {"one nanosecond over", {0, 0, 0, BUDGET + 1}, 0, nullptr, ProviderErrorKind::state_unavailable, not_stable,
         std::string(archive::ARTIFACT_BUDGET_EXCEEDED)},
        {"grows while read", {0}, 2, [&] { std::ofstream(path, std::ios::app) << 'x'; },
         ProviderErrorKind::integrity_mismatch, differs, std::nullopt},
        {"shrinks while read", {0}, 2, [&] { std::filesystem::resize_file(path, ARTIFACT_BLOCK_SIZE + 5); },
         ProviderErrorKind::state_unavailable, not_stable, std::string(archive::SHORT_READ)},
        {"rewritten in place while read",
         {0},
         3,
         [&] {
             // At reading 3 the first block is already hashed, so the new first byte never reaches
             // the digest and the length is unchanged. The refusal has to come from noticing that
             // the file itself was modified.
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(0);
             file << 'Z';
         },
         ProviderErrorKind::integrity_mismatch, differs, std::nullopt},
    };
    for (const Case& c : cases) {
        // Writes the original bytes again, since the case before may have changed the file.
        testing::write_file(path, bytes);
        // An old modification time, so that a change within the same clock tick still shows.
        struct timespec times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ClockActing acting{c.readings, c.at_reading, c.action};
        auto verified = verify_software_artifact(pinned.row(), path, acting.clock());
        if (!c.kind) {
            EXPECT_TRUE(verified) << c.what << ": " << verified.error().display();
            continue;
        }
        ASSERT_FALSE(verified) << c.what;
        EXPECT_EQ(verified.error().kind, *c.kind) << c.what;
        EXPECT_EQ(verified.error().message, c.message) << c.what;
        EXPECT_EQ(verified.error().source, c.source) << c.what;
    }
}

TEST(ArtifactVerification, AFileTouchedAfterVerificationFailsTheIdentityCheck) {
    TempDir dir;
    const std::string bytes = pattern(1000);
    const std::string path = dir.join("vesk");
    testing::write_file(path, bytes);
    struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    auto reader = verify_software_artifact(Pinned(bytes).row(), path);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(archive::artifact_file_identity(*reader));

    // Moves the modification time by one nanosecond and leaves bytes and length alone, so the
    // identity check must look at more than content.
    struct timespec touched[2] = {{1000, 0}, {1000, 1}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), touched, 0), 0);
    auto identity = archive::artifact_file_identity(*reader);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(identity.error().message, archive::ARTIFACT_DIFFERS);
    // Closing fails as well after the change, so a caller that looks only at the result of the
    // close still learns of it. The reader is moved from here and must not be used again.
    EXPECT_FALSE(archive::close_artifact_reader(std::move(*reader)));
}

}  // namespace
}  // namespace vss::core::software::artifact_verification_test
