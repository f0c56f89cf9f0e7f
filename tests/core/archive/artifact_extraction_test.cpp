/*
 * Checks how much an extraction may inflate, and that a verified artifact reaches its stage whole
 * or is refused. The fixture's run builds a stage and a verified reader, lets a test alter the
 * artifact file, then extracts and keeps the stage's path, so the tests look at the disk as well
 * as at the returned entries. A file whose length has changed is refused before anything is
 * written, while a change hidden behind the old size and time is met only at the altered block.
 */
#include "core/archive/artifact_extraction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/archive_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vss::core::archive::artifact_extraction_test {
namespace {

// At most the file content the walk of a version tree reads (8 GiB).
TEST(InflationAllowance, IsSixteenTimesTheLengthAtLeast64MiBAndAtMost8GiB) {
    // The product is clamped: 4194304 * 16 is exactly the 67108864 floor, one byte more gives
    // 67108880, and 536870912 * 16 is exactly the 8589934592 cap. UINT64_MAX * 16 does not fit in
    // 64 bits, and the cap must still come out.
    EXPECT_EQ(inflation_allowance(0), 67108864u);
    EXPECT_EQ(inflation_allowance(4194304), 67108864u);
    EXPECT_EQ(inflation_allowance(4194305), 67108880u);
    EXPECT_EQ(inflation_allowance(536870912), 8589934592u);
    EXPECT_EQ(inflation_allowance(536870913), 8589934592u);
    EXPECT_EQ(inflation_allowance(UINT64_MAX), 8589934592u);
}

class ArtifactExtraction : public ::testing::Test {
protected:
    Result<std::vector<ExtractedEntry>> run(const std::string& artifact, ArchiveKind kind,
                                            const std::function<void(const std::string&)>& before = {}) {
        testing::ArtifactStage s(dir, artifact);
        stage_path = s.stage_path;
        // Verification has read the artifact to its end; extraction starts again at 0.
        s.reader.set_position(s.reader.length());
        // Called once the reader is verified and before extraction starts, the window in which a
        // change to the file has to be noticed.
        if (before) before(s.artifact_path);
        return extract_verified_artifact(s.reader, kind, "vesk", "bin/vesk", s.stage_path, s.stage.get());
    }

    testing::TempDir dir;
    // Stage of the latest run; a second run replaces it, so check one run's files before starting
    // the next.
    std::string stage_path;
};

TEST_F(ArtifactExtraction, EachKindLandsInTheStage) {
    auto bare = run("#!/bin/sh\n", ArchiveKind::executable);
    ASSERT_TRUE(bare) << bare.error().message;
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_EQ((*bare)[0].path, "vesk");
    EXPECT_EQ((*bare)[0].size, 10u);
    EXPECT_EQ(testing::read_file(stage_path + "/vesk"), "#!/bin/sh\n");
    EXPECT_EQ(testing::mode_of(stage_path + "/vesk"), 0755u);

    auto zip = run(testing::write_zip(testing::stored_archive({{"bin/", ""}, {"bin/vesk", "z"}})), ArchiveKind::zip);
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(testing::read_file(stage_path + "/bin/vesk"), "z");
    EXPECT_NE(testing::mode_of(stage_path + "/bin/vesk") & 0100, 0u);
}

TEST_F(ArtifactExtraction, AnArchiveMustHoldTheEntryPointAndTheFileMustNotHaveChanged) {
    // The trailing slash makes bin/vesk a directory, which does not count as the executable.
    auto missing = run(testing::write_zip(testing::stored_archive({{"bin/vesk/", ""}})), ArchiveKind::zip);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(missing.error().message, "the archive does not contain bin/vesk, which the plan named as the executable");

    // 1024 zero bytes are a valid tar with no entries, so reading succeeds and only the absent
    // entry point is refused.
    auto gzip_of_nothing = run(testing::gzip_member(std::string(1024, '\0')), ArchiveKind::tar_gzip);
    ASSERT_FALSE(gzip_of_nothing);
    EXPECT_EQ(gzip_of_nothing.error().message,
              "the archive does not contain bin/vesk, which the plan named as the executable");

    auto changed = run("#!/bin/sh\n", ArchiveKind::executable,
                       [](const std::string& path) { testing::write_file(path, "#!/bin/sh\nrm -rf ~\n"); });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(changed.error().message, "software artifact differs from the compiled length or SHA-256");
    EXPECT_TRUE(testing::snapshot_tree(stage_path).empty());
}

// A block changed in place after verification, with the file's size and modification
// time put back, is refused where extraction reaches it, whether it is the first, one in
// the middle or the last; nothing from it or past it is written.
TEST_F(ArtifactExtraction, ABlockChangedSinceVerificationIsNeverWritten) {
    const std::size_t blocks = 101;
    // 100 full blocks and a last one of 77 bytes, so a short final block is tested too.
    std::string artifact((blocks - 1) * ARTIFACT_BLOCK_SIZE + 77, '\0');
    // The i / 4099 term shifts a pattern that would otherwise repeat every 256 bytes.
    for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>((i * 13 + i / 4099) & 0xFF);
    for (std::size_t block : {std::size_t{0}, std::size_t{50}, blocks - 1}) {
        SCOPED_TRACE(block);
        auto extracted = run(artifact, ArchiveKind::executable, [&](const std::string& path) {
            struct stat before {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);
            testing::change_byte(path, block * ARTIFACT_BLOCK_SIZE + 3);
            const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        });
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(extracted.error().message,
                  "executable could not be written: software artifact block changed after verification");
        // With block 50 changed, blocks 0 to 49 are on disk and nothing more; with block 0
        // changed, there is no content at all.
        EXPECT_EQ(testing::read_file(stage_path + "/vesk"), artifact.substr(0, block * ARTIFACT_BLOCK_SIZE));
    }
}

}  // namespace
}  // namespace vss::core::archive::artifact_extraction_test
