// The read-only check of an archive before its installation is admitted
// (check_verified_artifact): it refuses exactly what extracting the same bytes into a fresh,
// empty stage refuses, with the same kind and text, and creates nothing; and the limits of
// the walk that measures a version tree are extraction's own limits.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/artifact_extraction.hpp"
#include "support/archive_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vss::core::archive::archive_check_test {
namespace {

const std::string PROGRAM = "#!/bin/sh\necho vesk\n";

// A GNU tar entry: a long path goes in an "L" entry before its header.
std::string tar_entry(const std::string& path, char flag, const std::string& data = "") {
    // Builds one 512-byte header block by overwriting fields of a zero-filled string. Each
    // replacement is as long as the range it covers; a different length would shift the fields
    // behind it.
    auto header = [](const std::string& name, char type, std::uint64_t size) {
        std::string b(512, '\0');
        b.replace(0, std::min<std::size_t>(name.size(), 99), name.substr(0, 99));
        b.replace(100, 7, "0000755");
        b.replace(108, 7, "0000000");
        b.replace(116, 7, "0000000");
        char size_field[13];
        std::snprintf(size_field, sizeof size_field, "%011llo", static_cast<unsigned long long>(size));
        // Eleven octal digits; the twelfth byte of the field stays zero and ends it.
        b.replace(124, 11, size_field);
        b.replace(136, 11, "00000000000");
        b[156] = type;
        // The explicit length keeps the trailing zero byte, which a plain string literal would
        // lose.
        b.replace(257, 8, std::string("ustar  \0", 8));
        // The checksum is defined over the header with its own field read as eight spaces, so the
        // spaces go in after the other fields and before the sum.
        b.replace(148, 8, "        ");
        unsigned sum = 0;
        for (char c : b) sum += static_cast<unsigned char>(c);
        char checksum[8];
        std::snprintf(checksum, sizeof checksum, "%06o", sum);
        // Six digits and a zero byte replace seven of the eight spaces, and the last space stays,
        // as the format has it.
        b.replace(148, 7, std::string(checksum, 6) + '\0');
        return b;
    };
    // Tar data fills whole 512-byte blocks: 513 bytes grow to 1024, while empty data or an exact
    // multiple gets nothing added.
    auto padded = [](std::string bytes) {
        if (bytes.size() % 512) bytes.append(512 - bytes.size() % 512, '\0');
        return bytes;
    };
    std::string out;
    // The long-name entry carries the full path and a closing zero byte, hence the size plus one.
    // The header after it holds only the first 99 bytes, so a reader has to take the name from the
    // "L" entry.
    if (path.size() >= 99) out += header("././@LongLink", 'L', path.size() + 1) + padded(path + '\0');
    return out + header(path, flag, data.size()) + padded(data);
}

struct TarMember {
    std::string path;
    char flag;  // '0' file, '5' directory
    std::string data;
};

std::string tar_gz(const std::vector<TarMember>& members) {
    std::string tar;
    for (const TarMember& m : members) tar += tar_entry(m.path, m.flag, m.data);
    // Two zero blocks mark the end of a tar archive.
    return testing::gzip_member(tar + std::string(1024, '\0'));
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
    return testing::write_zip(testing::stored_archive(members));
}

// `count` components of `name` joined by "/".
std::string nested(const std::string& name, int count) {
    std::string path;
    for (int i = 0; i < count; ++i) path += (i ? "/" : "") + name;
    return path;
}

// A plain copy of a result's outcome, so that results with different value types can be compared.
// A pass leaves the kind at its default and the message empty, which makes two passes compare
// equal member by member.
struct Answer {
    bool passed = false;
    ProviderErrorKind kind{};
    std::string message;
};

template <class T>
Answer answer_of(const Result<T>& result) {
    if (result) return Answer{true, {}, ""};
    return Answer{false, result.error().kind, result.error().message};
}

// One archive and the answer expected for it. The bytes come from a function, so an archive is
// built only when its case runs and the large ones are not all held at once.
struct ArchiveCase {
    std::string name;
    std::function<std::string()> bytes;
    ArchiveKind kind;
    std::string entry_point;
    std::string refusal;  // empty: both pass
    bool extract = true;  // also extract for real (large trees only checked)
    bool refusal_starts = false;  // the refusal is the start of the text
};

// Runs one artifact through the check alone or through a real extraction, both below the same
// temporary directory, and returns comparable answers.
class ArchiveCheck : public ::testing::Test {
protected:
    Answer checked(const std::string& artifact, ArchiveKind kind, const std::string& entry_point) {
        // The counter gives each artifact its own file name, so a case does not overwrite the file
        // of an earlier one.
        const std::string path = dir.join("checked-" + std::to_string(++files));
        testing::write_file(path, artifact);
        VerifiedArtifactReader reader = testing::verified_reader_of(path);
        return answer_of(check_verified_artifact(reader, kind, entry_point));
    }
    Answer extracted(const std::string& artifact, ArchiveKind kind, const std::string& entry_point) {
        // A new stage for each call: entries left by an earlier case would otherwise cause "File
        // exists" refusals of their own.
        testing::ArtifactStage s(dir, artifact);
        return answer_of(extract_verified_artifact(s.reader, kind, "vesk", entry_point, s.stage_path, s.stage.get()));
    }

    testing::TempDir dir;
    int files = 0;
};

TEST_F(ArchiveCheck, RefusesWhatExtractionRefusesInTheSameWords) {
    // Each level has its own entry, parents first, so the refusal must name the 65th directory and
    // not an entry further down.
    const std::string deep_zip_dirs = [] {
        std::vector<std::pair<std::string, std::string>> members{{"vesk", PROGRAM}};
        for (int i = 1; i <= 65; ++i) members.emplace_back(nested("d", i) + "/", "");
        return zip_of(members);
    }();
    // A component of 212 bytes is a legal name, so only the total length can be at fault. Joined
    // 39 times it makes 39 * 212 + 38 = 8306 bytes, past 8192; joined 37 times it makes 7880,
    // which still fits.
    const std::string long_component(212, 'p');
    // Shared by the 256-byte name and the reserved name; a name of 255 bytes passes, which pins
    // the limit to the byte.
    const std::string NOT_PLAIN = "archive destination is not a plain directory or new regular file";
    // The depth cases count directories, not components: a file below 64 directories passes, and
    // one below 65 is refused. The overlong path is reported as 8306 bytes, the length of the
    // directory path without the final "/f". Cases with a repeated name expect the operating
    // system's own wording, which the check has to reproduce without touching the disk.
    const std::vector<ArchiveCase> cases = {
        {"a well-formed zip", [] { return zip_of({{"bin/", ""}, {"bin/vesk", PROGRAM}}); }, ArchiveKind::zip,
         "bin/vesk", ""},
        {"a well-formed tar", [] { return tar_gz({{"bin", '5', ""}, {"bin/vesk", '0', PROGRAM}}); },
         ArchiveKind::tar_gzip, "bin/vesk", ""},
        {"a zip directory 64 levels deep", [] { return zip_of({{nested("d", 64) + "/", ""}, {"vesk", PROGRAM}}); },
         ArchiveKind::zip, "vesk", ""},
        {"a zip file 65 levels deep", [] { return zip_of({{nested("d", 64) + "/f", "x"}, {"vesk", PROGRAM}}); },
         ArchiveKind::zip, "vesk", ""},
        {"a zip directory 65 levels deep", [&] { return deep_zip_dirs; }, ArchiveKind::zip, "vesk",
         "archive entry " + nested("d", 65) + " nests directories 65 deep, past the 64 levels a version tree may have"},
        {"a zip file whose directories would be 65 deep",
         [] { return zip_of({{"vesk", PROGRAM}, {nested("d", 65) + "/f", "x"}}); }, ArchiveKind::zip, "vesk",
         "archive entry " + nested("d", 65) + "/f nests directories 65 deep, past the 64 levels a version tree may have"},
        {"a tar directory 65 levels deep",
         [] {
             // The entries end in a slash while the expected refusal names the path without it.
             std::vector<TarMember> members{{"vesk", '0', PROGRAM}};
             for (int i = 1; i <= 65; ++i) members.push_back({nested("d", i) + "/", '5', ""});
             return tar_gz(members);
         },
         ArchiveKind::tar_gzip, "vesk",
         "archive entry " + nested("d", 65) + " nests directories 65 deep, past the 64 levels a version tree may have"},
        {"a zip file twice", [] { return zip_of({{"vesk", PROGRAM}, {"vesk", PROGRAM}}); }, ArchiveKind::zip, "vesk",
         "archive file could not be created: File exists (os error 17)"},
        {"a zip path through a file", [] { return zip_of({{"vesk", PROGRAM}, {"vesk/inner", "x"}}); },
         ArchiveKind::zip, "vesk", "archive file could not be created: Not a directory (os error 20)"},
        {"a tar directory over a file", [] { return tar_gz({{"vesk", '0', PROGRAM}, {"vesk/", '5', ""}}); },
         ArchiveKind::tar_gzip, "vesk", "archive directory could not be created: Not a directory (os error 20)"},
        {"a tar file over a directory", [] { return tar_gz({{"lib/", '5', ""}, {"lib", '0', "x"}, {"vesk", '0', PROGRAM}}); },
         ArchiveKind::tar_gzip, "vesk", "archive file could not be created: File exists (os error 17)"},
        {"a tar directory twice", [] { return tar_gz({{"lib/", '5', ""}, {"lib/", '5', ""}, {"vesk", '0', PROGRAM}}); },
         ArchiveKind::tar_gzip, "vesk", ""},
        {"a name of 256 bytes", [] { return zip_of({{std::string(256, 'n'), "x"}, {"vesk", PROGRAM}}); },
         ArchiveKind::zip, "vesk", "archive file could not be created: " + NOT_PLAIN},
        {"a name of 255 bytes", [] { return zip_of({{std::string(255, 'n'), "x"}, {"vesk", PROGRAM}}); },
         ArchiveKind::zip, "vesk", ""},
        {"a reserved name on the way", [] { return tar_gz({{"con/vesk", '0', PROGRAM}}); }, ArchiveKind::tar_gzip,
         "con/vesk", "archive file could not be created: " + NOT_PLAIN},
        {"a path of more than 8192 bytes",
         [&] { return zip_of({{nested(long_component, 39) + "/f", "x"}, {"vesk", PROGRAM}}); }, ArchiveKind::zip, "vesk",
         "archive entry " + nested(long_component, 39) + "/f makes a path of " + std::to_string(39 * 212 + 38) +
             " bytes, past the 8192 a version tree's paths may have"},
        {"a CRC that does not match",
         [] {
             testing::ZipArchive archive = testing::stored_archive({{"vesk", PROGRAM}});
             // The stated checksum is altered after the archive is built, so the data itself stays
             // intact. The computed value at the end of the message is not spelled out, which is
             // why only the start is compared.
             archive.entries[0].crc = 0x12345678;
             return testing::write_zip(archive);
         },
         ArchiveKind::zip, "vesk", "vesk fails its CRC-32: the archive states 0x12345678 and the bytes give 0x", true,
         true},
        {"no entry point", [] { return tar_gz({{"other", '0', PROGRAM}}); }, ArchiveKind::tar_gzip, "vesk",
         "the archive does not contain vesk, which the plan named as the executable"},
        {"more entries than allowed, the directories implied",
         [] {
             std::vector<std::pair<std::string, std::string>> members{{"vesk", PROGRAM}};
             // Each file implies a directory of its own: 32768 files, 32768 directories and the
             // program make 65537 entries, one more than allowed. Without counting implied
             // directories the archive would pass.
             for (int i = 0; i < 32768; ++i) members.emplace_back("d" + std::to_string(i) + "/f", "");
             return zip_of(members);
         },
         ArchiveKind::zip, "vesk", "archive holds more than the 65536 entries this extraction allows", false},
        {"a listing larger than a receipt may hold",
         [&] {
             std::vector<std::pair<std::string, std::string>> members{{"vesk", PROGRAM}};
             const std::string directory = nested(long_component, 37);
             // The 2100 file paths alone come to 16557390 bytes, just under the limit of 16777216,
             // so the refusal appears only if the listing counts more than these paths.
             for (int i = 0; i < 2100; ++i) members.emplace_back(directory + "/" + std::to_string(i), "");
             return zip_of(members);
         },
         ArchiveKind::zip, "vesk", "archive entries take more than the 16777216 bytes a receipt may list", false},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        const Answer check = checked(bytes, c.kind, c.entry_point);
        // Asked first because such a case also has a refusal text, and the exact comparison below
        // would fail on it.
        if (c.refusal_starts) {
            EXPECT_FALSE(check.passed);
            EXPECT_TRUE(check.message.starts_with(c.refusal)) << check.message;
        } else if (c.refusal.empty()) {
            EXPECT_TRUE(check.passed) << check.message;
        } else {
            EXPECT_FALSE(check.passed);
            EXPECT_EQ(check.message, c.refusal);
        }
        // The cases at the size limits stop here, so that tens of thousands of entries are not
        // written to disk.
        if (!c.extract) continue;
        const Answer extraction = extracted(bytes, c.kind, c.entry_point);
        // The table does not state the error kind; it is only required to be equal on both sides.
        // The full messages are compared too, including the part of the CRC message that the table
        // leaves open.
        EXPECT_EQ(extraction.passed, check.passed);
        EXPECT_EQ(extraction.message, check.message);
        EXPECT_EQ(extraction.kind, check.kind);
    }
}

// The limits hold for extraction itself: nothing past them is created.
TEST_F(ArchiveCheck, ExtractionStopsBeforeTheDirectoryPastTheDepth) {
    std::vector<std::pair<std::string, std::string>> members{{"vesk", PROGRAM}};
    for (int i = 1; i <= 65; ++i) members.emplace_back(nested("d", i) + "/", "");
    testing::ArtifactStage s(dir, zip_of(members));
    auto extracted = extract_verified_artifact(s.reader, ArchiveKind::zip, "vesk", "vesk", s.stage_path, s.stage.get());
    ASSERT_FALSE(extracted);
    // Pins the kind itself, which the table test only compares between check and extraction.
    EXPECT_EQ(extracted.error().kind, ProviderErrorKind::integrity_mismatch);
    // The refusal comes in the middle of the work: the 64 directories before it stay in the stage,
    // and the 65th is not there.
    EXPECT_TRUE(testing::exists(s.stage_path + "/" + nested("d", 64)));
    EXPECT_FALSE(testing::exists(s.stage_path + "/" + nested("d", 65)));
}

// Verification's own read runs the check: every block is read from the file once, the
// zip's tail and central directory included, and the reader then holds the whole table.
TEST_F(ArchiveCheck, TheCheckAndTheDigestShareOneReadOfEachBlock) {
    // A fixed generator, so the bytes are the same on each run yet differ from block to block. The
    // loop ends at exactly five blocks; the first entry takes two and "lib/b" the other three, and
    // the zip's own headers push the data off the block boundaries.
    std::string noise;
    for (std::uint32_t x = 1; noise.size() < 5 * ARTIFACT_BLOCK_SIZE; x = x * 1103515245u + 12345u) {
        noise += static_cast<char>(x >> 16);
    }
    const std::string artifact = zip_of({{"a", noise.substr(0, 2 * ARTIFACT_BLOCK_SIZE)},
                                         {"lib/", ""},
                                         {"lib/b", noise.substr(2 * ARTIFACT_BLOCK_SIZE)},
                                         {"vesk", PROGRAM}});
    const std::string path = dir.join("artifact.zip");
    testing::write_file(path, artifact);
    auto fd = sys::open(path, O_RDONLY);
    ASSERT_TRUE(fd);
    // The stamp is taken from the descriptor that is then handed to the reader, so it describes
    // the very file being read.
    auto st = sys::fstat(fd->get(), path);
    ASSERT_TRUE(st);

    int reads = 0;
    // The hook only counts: returning 0 lets the call go ahead. It is in place before the reader
    // exists, so a read made while setting it up would be counted too.
    testing::ScopedFaultHook counting([&](std::string_view op, std::string_view shown) {
        if (op == "read" && shown == "software artifact") ++reads;
        return 0;
    });
    VerifiedArtifactReader reader =
        VerifiedArtifactReader::first_pass(std::move(*fd), artifact.size(), stamp_of(*st), &testing::standing_clock);
    // The check must come before finish_first_pass, since the test is about blocks that the check
    // has already read and the pass must not read again.
    ASSERT_TRUE(check_verified_artifact(reader, ArchiveKind::zip, "vesk"));
    auto digest = reader.finish_first_pass();
    ASSERT_TRUE(digest) << digest.error().cause.text;
    EXPECT_EQ(*digest, sha256_digest_text(artifact));
    // Rounds up, so a short last block counts as one.
    const std::size_t blocks = (artifact.size() + ARTIFACT_BLOCK_SIZE - 1) / ARTIFACT_BLOCK_SIZE;
    EXPECT_EQ(reads, static_cast<int>(blocks) + 1) << "each block once, then the byte past the end";
    EXPECT_EQ(reader.block_digests().size(), blocks);

    // The reader is then an ordinary one over the verified bytes.
    std::string read_back(artifact.size(), '\0');
    // No position is set before this read, so it also shows that the finished pass leaves the
    // reader at the start of the file.
    ASSERT_TRUE(read_artifact_exact(reader, read_back.data(), read_back.size()));
    EXPECT_EQ(read_back, artifact);
}

// A bare executable's pass hashes its blocks in runs on reader threads: the table and the
// digest are one thread's, whether a block was read ahead of its turn or not, and a read
// that fails or a budget that runs out in the middle of a run still ends the pass.
TEST_F(ArchiveCheck, TheFirstPassOfALargeFileGivesOneThreadsTableAndDigest) {
    // One hundred full blocks and a last one of 123 bytes, 101 in all, so the short block at the
    // end is covered as well.
    std::string artifact(100 * ARTIFACT_BLOCK_SIZE + 123, '\0');
    // Without the i / 65536 term the bytes would repeat every 256, and blocks that were mixed up
    // could still have equal digests.
    for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>((i * 131 + i / 65536) & 0xFF);
    const std::string path = dir.join("large");
    testing::write_file(path, artifact);
    const std::size_t blocks = 101;
    // The expected table is worked out here one block at a time on one thread, independently of
    // the reader; substr cuts the last piece down to 123 bytes.
    std::vector<Sha256Bytes> expected;
    for (std::size_t b = 0; b < blocks; ++b) {
        Sha256 hash;
        const std::string_view block = std::string_view(artifact).substr(b * ARTIFACT_BLOCK_SIZE, ARTIFACT_BLOCK_SIZE);
        hash.update(block.data(), block.size());
        expected.push_back(hash.finish());
    }
    // Runs one complete first pass under chosen conditions. `read_ahead` is a byte offset to read
    // before the pass, `step_nanos` is how far each look at the clock moves it, and `failing_read`
    // is the number of the read that fails. Counting starts at 1, so 0 means that no read fails.
    auto pass_over = [&](std::optional<std::uint64_t> read_ahead, std::int64_t step_nanos, int failing_read) {
        auto fd = sys::open(path, O_RDONLY);
        EXPECT_TRUE(fd);
        auto st = sys::fstat(fd->get(), path);
        // Declared before the reader because the reader's clock refers to it for as long as the
        // reader lives.
        std::int64_t now = 0;
        VerifiedArtifactReader reader = VerifiedArtifactReader::first_pass(
            std::move(*fd), artifact.size(), stamp_of(*st), [&] { return now += step_nanos; });
        // Reading a single byte brings in its block before the pass gets there. This happens
        // before the hook is set, so it does not shift the number of the failing read.
        if (read_ahead) {
            char byte = 0;
            reader.set_position(*read_ahead);
            EXPECT_TRUE(read_artifact_exact(reader, &byte, 1));
            EXPECT_EQ(byte, artifact[*read_ahead]);
        }
        int reads = 0;
        testing::ScopedFaultHook failing([&](std::string_view op, std::string_view shown) {
            // The counter moves only for reads of the artifact, because the conditions before it
            // stop the evaluation early.
            return op == "read" && shown == "software artifact" && ++reads == failing_read ? EIO : 0;
        });
        auto digest = reader.finish_first_pass();
        return std::make_pair(std::move(digest), reader.block_digests());
    };
    // The first round has no early read; the second touches the sixth byte of block 70, counted
    // from zero, well past the start. Both must give the same table and digest.
    for (std::optional<std::uint64_t> ahead : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(70 * ARTIFACT_BLOCK_SIZE + 5)}) {
        auto [digest, table] = pass_over(ahead, 0, 0);
        ASSERT_TRUE(digest) << digest.error().cause.text;
        EXPECT_EQ(*digest, sha256_digest_text(artifact));
        EXPECT_EQ(table, expected);
    }
    // The fortieth read fails with an input error, after dozens of blocks have been asked for. It
    // must be reported as a read failure and not as a changed file.
    auto [failed, unused] = pass_over(std::nullopt, 0, 40);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().changed);
    EXPECT_NE(failed.error().cause.text.find("os error 5"), std::string::npos) << failed.error().cause.text;
    // Each look at the clock moves it a second on: the budget runs out inside the first run.
    auto [late, also_unused] = pass_over(std::nullopt, 1'000'000'000, 0);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().cause.text, ARTIFACT_BUDGET_EXCEEDED);
}

// A block changed behind the pass, and a file that grows, are a changed file; a check
// failing on garbage still lets the pass hash the whole file.
TEST_F(ArchiveCheck, TheFirstPassTellsAChangedFileFromARefusedArchive) {
    // Three full blocks of one letter hold no zip structure, so the check has to fail whichever
    // part it looks at.
    const std::string artifact = std::string(3 * ARTIFACT_BLOCK_SIZE, 'g');
    const std::string path = dir.join("garbage.zip");
    testing::write_file(path, artifact);
    auto fd = sys::open(path, O_RDONLY);
    ASSERT_TRUE(fd);
    auto st = sys::fstat(fd->get(), path);
    VerifiedArtifactReader reader =
        VerifiedArtifactReader::first_pass(std::move(*fd), artifact.size(), stamp_of(*st), &testing::standing_clock);
    auto refused = check_verified_artifact(reader, ArchiveKind::zip, "vesk");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not a zip archive: no end-of-central-directory record");
    // The refused check must not end the pass: the digest still has to cover the whole file, so
    // that a caller can tell a wrong download from a bad archive.
    auto digest = reader.finish_first_pass();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256_digest_text(artifact));

    // Starts again with a fresh descriptor and stamp, so the first pass has no bearing on the
    // second half.
    testing::write_file(path, artifact);
    auto again = sys::open(path, O_RDONLY);
    ASSERT_TRUE(again);
    auto st2 = sys::fstat(again->get(), path);
    VerifiedArtifactReader growing =
        VerifiedArtifactReader::first_pass(std::move(*again), artifact.size(), stamp_of(*st2), testing::standing_clock);
    {
        // The byte is appended through another handle after the size and stamp were fixed, and
        // fclose flushes it before the pass runs.
        std::FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_TRUE(f);
        std::fputc('x', f);
        std::fclose(f);
    }
    auto grown = growing.finish_first_pass();
    ASSERT_FALSE(grown);
    // The extra byte must show up as a changed file, the flag that the failed read in the test
    // above leaves unset.
    EXPECT_TRUE(grown.error().changed);
}

}  // namespace
}  // namespace vss::core::archive::archive_check_test
