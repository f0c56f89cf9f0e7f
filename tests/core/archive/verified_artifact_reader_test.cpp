/*
 * Checks that a reader over a hashed file hands out only bytes that still match the digests taken
 * when it was made. Each test writes a pattern file, makes the reader, then alters the file, the
 * clock or the read position and looks at what the next reads return. The order matters: a fault
 * put in before the reader exists would be hashed as the right content. Errors are compared by
 * their exact text, which tells a changed block, a short read and a spent budget apart.
 */
#include "core/archive/verified_artifact_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/archive_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::archive::verified_artifact_reader_test {
namespace {

// The i / 251 term keeps blocks from being alike: i * 7 alone repeats every 256 bytes, so every
// 65536-byte block would hold the same bytes and a read from the wrong block would pass. With it,
// byte 0 is 0 while byte 65536 is 261 & 0xFF = 5.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Reads from the current position until a read gives 0 bytes. The 10000-byte buffer does not
// divide 65536, so reads also start and end inside blocks. A failed read is reported here and the
// bytes so far are returned.
std::string read_all(VerifiedArtifactReader& reader) {
    std::string out;
    char buffer[10000];
    while (true) {
        auto n = read_verified_artifact(reader, buffer, sizeof buffer);
        EXPECT_TRUE(n) << n.error().text;
        if (!n || *n == 0) return out;
        out.append(buffer, *n);
    }
}

// 200000 bytes make three whole blocks (196608 bytes) and a last one of 3392, so a 100000-byte
// request is cut at 65536.
TEST(VerifiedArtifactReader, ReadsStopAtBlockEndsAndGiveTheVerifiedBytes) {
    testing::TempDir dir;
    const std::string bytes = pattern(200000);
    testing::write_file(dir.join("a"), bytes);
    auto reader = testing::verified_reader_of(dir.join("a"));
    EXPECT_EQ(reader.length(), 200000u);

    std::string buffer(100000, '\0');
    auto first = read_verified_artifact(reader, buffer.data(), buffer.size());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 65536u);
    EXPECT_EQ(buffer.substr(0, 65536), bytes.substr(0, 65536));
    // Asking for zero bytes is a success with 0, the same answer as at the end of the file, even
    // though data remains here.
    auto empty = read_verified_artifact(reader, buffer.data(), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);

    // A seek into the last, shorter block and the end.
    reader.set_position(199990);
    auto tail = read_verified_artifact(reader, buffer.data(), buffer.size());
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, 10u);
    EXPECT_EQ(buffer.substr(0, 10), bytes.substr(199990));
    auto end = read_verified_artifact(reader, buffer.data(), buffer.size());
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);

    reader.rewind();
    EXPECT_EQ(read_all(reader), bytes);
}

TEST(VerifiedArtifactReader, AChangedBlockIsRefusedAndOtherBlocksStillRead) {
    testing::TempDir dir;
    const std::string bytes = pattern(3 * 65536 + 5);
    testing::write_file(dir.join("a"), bytes);
    auto reader = testing::verified_reader_of(dir.join("a"));
    // Byte 65636 lies in the second block. It changes after the reader was made, so the digests
    // describe the old content.
    testing::change_byte(dir.join("a"), 65536 + 100);

    char buffer[16];
    for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{2 * 65536}, std::uint64_t{3 * 65536}}) {
        reader.set_position(at);
        auto n = read_verified_artifact(reader, buffer, sizeof buffer);
        ASSERT_TRUE(n) << at << ": " << n.error().text;
        EXPECT_EQ(std::string(buffer, *n), bytes.substr(at, sizeof buffer));
    }
    // This asks for bytes 3 to 18 of the block while the changed byte is its 100th, so the refusal
    // shows that the whole block is checked and not just the part asked for.
    reader.set_position(65536 + 3);
    auto changed = read_verified_artifact(reader, buffer, sizeof buffer);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text, "software artifact block changed after verification");
}

TEST(VerifiedArtifactReader, ATableThatDoesNotCoverABlockOrAShortenedFileIsRefused) {
    testing::TempDir dir;
    const std::string bytes = pattern(65536 + 10);
    testing::write_file(dir.join("a"), bytes);
    {
        auto fd = sys::open(dir.join("a"), O_RDONLY);
        ASSERT_TRUE(fd);
        Sha256 first;
        first.update(std::string_view(bytes).substr(0, 65536));
        // The table holds one digest for a file of two blocks. The first block reads normally; the
        // second has nothing to be compared with and must be refused as changed, not served
        // unchecked.
        VerifiedArtifactReader reader(std::move(*fd), bytes.size(), {first.finish()}, ArtifactFileStamp{});
        char buffer[8];
        ASSERT_TRUE(read_verified_artifact(reader, buffer, sizeof buffer));
        reader.set_position(65536);
        auto beyond = read_verified_artifact(reader, buffer, sizeof buffer);
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().text, "software artifact block changed after verification");
    }
    auto reader = testing::verified_reader_of(dir.join("a"));
    // The reader still expects 10 bytes in the last block and finds 4. Those 4 are not served, and
    // the error is that of a short read because there is no full block to hash.
    ASSERT_EQ(::truncate(dir.join("a").c_str(), 65536 + 4), 0);
    reader.set_position(65536);
    char buffer[8];
    auto shortened = read_verified_artifact(reader, buffer, sizeof buffer);
    ASSERT_FALSE(shortened);
    EXPECT_EQ(shortened.error().text, "failed to fill whole buffer");
}

// Time in nanoseconds, kept outside the test because fake_clock is a plain function and can
// capture nothing.
std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }

TEST(VerifiedArtifactReader, TheReadBudgetEndsTwentySecondsAfterTheStart) {
    testing::TempDir dir;
    testing::write_file(dir.join("a"), pattern(100));
    auto reader = testing::verified_reader_of(dir.join("a"));
    fake_now = 1'000'000'000;
    reader.set_clock(&fake_clock);
    char buffer[10];

    // No read has happened since set_clock, so the budget must run from there: exactly 20 seconds
    // later is still allowed, one nanosecond more is not. The refused read falls in the block just
    // served, so having that block already does not exempt a read.
    fake_now += 20'000'000'000;
    auto at_limit = read_verified_artifact(reader, buffer, sizeof buffer);
    ASSERT_TRUE(at_limit) << at_limit.error().text;
    EXPECT_EQ(*at_limit, 10u);

    fake_now += 1;
    auto past = read_verified_artifact(reader, buffer, sizeof buffer);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().text, "software artifact read budget exceeded");

    // At the end nothing is read, so the budget is not consulted.
    reader.set_position(100);
    auto end = read_verified_artifact(reader, buffer, sizeof buffer);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);

    // A clock that runs backwards counts as no time elapsed; a rewind restarts the budget.
    reader.set_position(0);
    fake_now = 0;
    EXPECT_TRUE(read_verified_artifact(reader, buffer, sizeof buffer));
    // Without the restart, the read below would come 69 seconds after the first start at 1 second
    // and be refused.
    fake_now = 50'000'000'000;
    reader.rewind();
    fake_now += 20'000'000'000;
    EXPECT_TRUE(read_verified_artifact(reader, buffer, sizeof buffer));
}

TEST(VerifiedArtifactReader, ClosingReChecksTheFilesSizeAndModificationTime) {
    testing::TempDir dir;
    testing::write_file(dir.join("same"), "stable");
    testing::write_file(dir.join("grown"), "grows");
    testing::write_file(dir.join("touched"), "touch");
    auto same = testing::verified_reader_of(dir.join("same"));
    auto grown = testing::verified_reader_of(dir.join("grown"));
    auto touched = testing::verified_reader_of(dir.join("touched"));

    EXPECT_TRUE(artifact_file_identity(same));
    EXPECT_TRUE(close_artifact_reader(std::move(same)));

    testing::write_file(dir.join("grown"), "grows longer");
    // UTIME_OMIT leaves the access time alone and the second element sets the modification time.
    // Size and content stay as they were, so the time alone must give this file away.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.join("touched").c_str(), times, 0), 0);
    for (VerifiedArtifactReader* reader : {&grown, &touched}) {
        auto closed = close_artifact_reader(std::move(*reader));
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(closed.error().message, "software artifact differs from the compiled length or SHA-256");
    }
}

// Read in file order, the blocks that follow are read ahead and hashed while the caller
// takes the ones before: a block changed since verification, a read that fails and a
// budget spent are each still refused at that block, and only there, whether it is the
// first, one in the middle or the last (shorter) one; the blocks before it are served.
TEST(VerifiedArtifactReader, ReadInFileOrderEachBlockIsStillCheckedWhereTheCallerReachesIt) {
    const std::size_t blocks = 101;
    const std::string bytes = pattern((blocks - 1) * ARTIFACT_BLOCK_SIZE + 123);
    enum class Fault { changed, shortened, late };
    // One fault and the text it must end in. The block number places a change or a cut; a late
    // case is steered by the clock instead.
    struct Case {
        std::string name;
        Fault fault;
        std::size_t block;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"first block changed", Fault::changed, 0, std::string(ARTIFACT_BLOCK_CHANGED)},
        {"middle block changed", Fault::changed, 50, std::string(ARTIFACT_BLOCK_CHANGED)},
        {"last block changed", Fault::changed, blocks - 1, std::string(ARTIFACT_BLOCK_CHANGED)},
        {"block past a run's end changed", Fault::changed, 33, std::string(ARTIFACT_BLOCK_CHANGED)},
        {"file cut in a middle block", Fault::shortened, 50, std::string(SHORT_READ)},
        {"budget spent while reading ahead", Fault::late, 50, std::string(ARTIFACT_BUDGET_EXCEEDED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::write_file(dir.join("a"), bytes);
        auto reader = testing::verified_reader_of(dir.join("a"));
        // Each look at the clock moves it a fifth of a second on: the budget is spent after
        // a hundred looks, about two a block (its own and that of its read ahead).
        std::int64_t now = 0;
        if (c.fault == Fault::late) reader.set_clock([&] { return now += 200'000'000; });
        // Offset 7 exists in each block, even in the last one of 123 bytes.
        if (c.fault == Fault::changed) testing::change_byte(dir.join("a"), c.block * ARTIFACT_BLOCK_SIZE + 7);
        if (c.fault == Fault::shortened) {
            ASSERT_EQ(::truncate(dir.join("a").c_str(), static_cast<off_t>(c.block * ARTIFACT_BLOCK_SIZE + 10)), 0);
        }
        std::string served;
        std::vector<char> buffer(ARTIFACT_BLOCK_SIZE);
        IoResult<std::size_t> n = 0;
        // The loop stops on a refusal or on a clean end with 0 bytes. The latter still counts as
        // true, so the assertion below catches a fault that went unnoticed.
        while ((n = read_verified_artifact(reader, buffer.data(), buffer.size())) && *n > 0) {
            served.append(buffer.data(), *n);
        }
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().text, c.refusal);
        if (c.fault != Fault::late) {
            EXPECT_EQ(served, bytes.substr(0, c.block * ARTIFACT_BLOCK_SIZE));
        } else {
            // Some blocks are served before the budget runs out, and only verified ones.
            EXPECT_GT(served.size(), 0u);
            EXPECT_EQ(served, bytes.substr(0, served.size()));
        }
    }
}

// Reads out of file order drop what was read ahead and still give the verified bytes.
TEST(VerifiedArtifactReader, ReadsOutOfFileOrderGiveTheVerifiedBytes) {
    testing::TempDir dir;
    const std::string bytes = pattern(90 * ARTIFACT_BLOCK_SIZE + 5);
    testing::write_file(dir.join("a"), bytes);
    auto reader = testing::verified_reader_of(dir.join("a"));
    std::string buffer(3 * ARTIFACT_BLOCK_SIZE, '\0');
    // The positions jump far ahead, go back, and at 6 blocks + 1 land inside what the read before
    // has just covered. Each read spans up to three blocks, so it also goes on in file order after
    // its jump.
    for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{70 * ARTIFACT_BLOCK_SIZE + 9},
                             std::uint64_t{5 * ARTIFACT_BLOCK_SIZE}, std::uint64_t{6 * ARTIFACT_BLOCK_SIZE + 1},
                             std::uint64_t{2 * ARTIFACT_BLOCK_SIZE}, std::uint64_t{89 * ARTIFACT_BLOCK_SIZE}}) {
        reader.set_position(at);
        // From block 89 only 65541 bytes remain, fewer than the buffer's 196608, so the request is
        // cut to what the file holds.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes.size() - at));
        ASSERT_TRUE(read_artifact_exact(reader, buffer.data(), want)) << at;
        EXPECT_EQ(buffer.substr(0, want), bytes.substr(at, want)) << at;
    }
    reader.rewind();
    EXPECT_EQ(read_all(reader), bytes);
    EXPECT_TRUE(close_artifact_reader(std::move(reader)));
}

}  // namespace
}  // namespace vss::core::archive::verified_artifact_reader_test
