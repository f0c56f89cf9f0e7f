/*
 * Runs extract_zip on archives made by Python, by Info-ZIP and by the test zip writer, and checks
 * the returned entries, the files left in the stage directory and the exact error. Broken archives
 * are mostly made by patching single fields of a good one at offsets that Layout finds. The error
 * kind separates faults of the archive, integrity_mismatch, from those of the system,
 * state_unavailable. Several tests also look at the stage after a failure, since how much was
 * written before the stop is part of what extraction promises. The later tests alter the artifact
 * or starve the reading thread while data is read ahead of the writes.
 */
#include "core/archive/zip_extraction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "core/digest/sha256.hpp"
#include "support/archive_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace vss::core::archive::zip_extraction_test {
namespace {

// 4 GiB, far above what these tests unpack, so the allowance is what refuses an archive only where
// a test passes a smaller one.
constexpr std::uint64_t LARGE_ALLOWANCE = 1ull << 32;

// Each byte goes through unsigned char because a plain char may be signed, and 0xFF would then
// smear ones over the higher bits. The top byte is widened to 32 bits before its shift so that it
// does not run into the sign bit of an int. The bytes 78 56 34 12 give 0x12345678. The caller must
// make sure that at + 3 lies inside the string.
std::uint32_t le32_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                                      static_cast<unsigned char>(b[at + 2]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}
// The two-byte form, with the same need for unsigned bytes: 34 12 gives 0x1234.
std::uint16_t le16_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Where the records of a well-formed zip lie, for patching.
struct Layout {
    std::size_t eocd = 0;
    std::vector<std::size_t> central;  // offset of each central header
    std::vector<std::size_t> local;    // offset of each local header
    std::vector<std::size_t> data;     // offset of each entry's data

    // Finds the end record, follows its offset to the central directory and walks one header per
    // counted entry. Nothing is checked on the way, so it must be given the zip before any patch;
    // a changed count or offset would send it astray. The three vectors share one index, the
    // entry's place in the central directory.
    explicit Layout(const std::string& zip) {
        eocd = zip.rfind(std::string("PK\x05\x06", 4));
        std::size_t at = le32_at(zip, eocd + 16);
        for (std::uint16_t i = 0; i < le16_at(zip, eocd + 10); ++i) {
            central.push_back(at);
            const std::size_t l = le32_at(zip, at + 42);
            local.push_back(l);
            // The name and extra lengths are taken from the local header, since its extra field
            // can differ in length from the central one. For README.txt, with a ten-byte name and
            // no extra field, the data starts 30 + 10 = 40 bytes after the header.
            data.push_back(l + 30 + le16_at(zip, l + 26) + le16_at(zip, l + 28));
            // A central header has 46 fixed bytes, then name, extra field and comment. A ten-byte
            // name alone moves on by 56.
            at += 46 + le16_at(zip, at + 28) + le16_at(zip, at + 30) + le16_at(zip, at + 32);
        }
    }
};

// Gives each test a temporary directory and a way to extract a zip held in memory. A test may
// extract several times; stage_path then names the stage of the latest call.
class ZipExtraction : public ::testing::Test {
protected:
    Result<std::vector<ExtractedEntry>> extract(const std::string& zip, std::uint64_t allowance = LARGE_ALLOWANCE,
                                                std::string_view entry_point = "bin/vesk") {
        testing::ArtifactStage s(dir, zip);
        // Set before extraction runs, so that a test can look at what was left behind when it
        // fails.
        stage_path = s.stage_path;
        return extract_zip(s.reader, s.stage_path, allowance, s.stage.get(), entry_point);
    }

    testing::TempDir dir;
    std::string stage_path;
};

// Repetitive text that deflate shrinks well, 2290 bytes long. The Python program below builds the
// same text by itself, so the two must be changed together.
const std::string SCRIPT = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "#!/bin/sh\necho vesk " + std::to_string(i) + "\n";
    return s;
}();

// A directory, a deflated program and a stored file, made by Python's zipfile.
std::string python_zip(const testing::TempDir& dir) {
    // The tests rely on the order of the entries: 0 is the directory, 1 the deflated program, 2
    // the stored file. The raw string passes each \n on as two characters, which Python turns into
    // a line break. Since zipfile writes to a seekable file, it can fill in the sizes afterwards
    // and needs no data descriptor, which the reader would refuse.
    testing::run_python(R"(
import sys, zipfile
script = ''.join('#!/bin/sh\necho vesk %d\n' % i for i in range(100)).encode()
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr(zipfile.ZipInfo('bin/', (2020, 1, 1, 0, 0, 0)), b'')
    z.writestr(zipfile.ZipInfo('bin/vesk', (2020, 1, 1, 0, 0, 0)), script, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo('README.txt', (2020, 1, 1, 0, 0, 0)), b'read me\n', compress_type=zipfile.ZIP_STORED)
)",
                        {dir.join("python.zip")}, dir.path());
    return testing::read_file(dir.join("python.zip"));
}

TEST_F(ZipExtraction, ExtractsWhatPythonsZipfileWrites) {
    VSS_REQUIRE_TOOL("python3");
    auto entries = extract(python_zip(dir));
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 3u);
    // The directory loses its trailing slash. The program gets 0755 for being the entry point
    // named in the fixture's default argument, and the other file 0644.
    const ExtractedEntry expected[] = {
        {"bin", 0, 0755, true}, {"bin/vesk", SCRIPT.size(), 0755, false}, {"README.txt", 8, 0644, false}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*entries)[i].path, expected[i].path);
        EXPECT_EQ((*entries)[i].size, expected[i].size);
        EXPECT_EQ((*entries)[i].mode, expected[i].mode);
        EXPECT_EQ((*entries)[i].is_directory, expected[i].is_directory);
    }
    EXPECT_EQ(testing::read_file(stage_path + "/bin/vesk"), SCRIPT);
    EXPECT_EQ(testing::read_file(stage_path + "/README.txt"), "read me\n");
    // The entry point is launchable; other files keep the creation mode less the umask.
    const mode_t mask = [] {
        // The mask can be read only by setting a new one, so it is set to 0 for a moment and put
        // back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    // On disk the umask counts, unlike in the returned entries: with 077 the two files would have
    // modes 0700 and 0600.
    EXPECT_EQ(testing::mode_of(stage_path + "/bin/vesk"), 0755u & ~mask);
    EXPECT_EQ(testing::mode_of(stage_path + "/README.txt"), 0666u & ~mask);
}

TEST_F(ZipExtraction, ExtractsWhatInfoZipWritesAcrossManyBlocks) {
    VSS_REQUIRE_TOOL("zip");
    const mode_t old_mask = ::umask(022);  // the tree compare expects the usual creation modes
    testing::make_dirs(dir.join("tree/bin"));
    testing::make_dirs(dir.join("tree/share/doc"));
    std::string large;
    // About 2.6 MB in many blocks, with lines that repeat every 977 so that it deflates well.
    for (int i = 0; i < 300000; ++i) large += "line " + std::to_string(i % 977) + "\n";
    std::string noise(200000, '\0');
    std::uint32_t x = 12345;
    // A linear congruential generator whose product wraps at 32 bits. The top byte is taken
    // because the low bits of such a generator repeat after short periods, which would make the
    // data compressible.
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    // The program is created as 0755 to match what extraction gives the entry point; otherwise the
    // tree compare below would differ in its mode.
    testing::write_file(dir.join("tree/bin/vesk"), SCRIPT, 0755);
    testing::write_file(dir.join("tree/share/doc/large.txt"), large);
    testing::write_file(dir.join("tree/share/noise.bin"), noise);
    // With its extra fields (times, owners), which differ between local and central headers.
    testing::run_tool("zip", {"-q", "-r", dir.join("info.zip"), "bin", "share"}, dir.join("tree"));
    // Info-ZIP streaming to a pipe writes data descriptors, which are refused.
    const std::string streamed =
        testing::run_tool("zip", {"-q", "-", "bin/vesk"}, dir.join("tree"));
    // And an encrypted entry.
    testing::run_tool("zip", {"-q", "-P", "secret", dir.join("encrypted.zip"), "bin/vesk"}, dir.join("tree"));

    auto entries = extract(testing::read_file(dir.join("info.zip")));
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(testing::snapshot_tree(stage_path), testing::snapshot_tree(dir.join("tree")));
    EXPECT_TRUE(has_extracted_file(*entries, "share/doc/large.txt"));
    EXPECT_TRUE(has_extracted_file(*entries, "share/noise.bin"));

    auto descriptor = extract(streamed);
    ASSERT_FALSE(descriptor);
    EXPECT_EQ(descriptor.error().message, "zip entry carries a data descriptor, whose sizes this reader will not trust");
    auto encrypted = extract(testing::read_file(dir.join("encrypted.zip")));
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error().message, "zip entry is encrypted");
    ::umask(old_mask);
}

// Starts each case from a fresh copy of one good archive and breaks one thing in it, so the
// message can be laid to that change alone. Where a patch breaks two rules, the expected text also
// fixes which check comes first.
TEST_F(ZipExtraction, EachBrokenRuleIsRefusedWithItsOwnText) {
    VSS_REQUIRE_TOOL("python3");
    const std::string base = python_zip(dir);
    // Offsets into the unpatched archive. They hold for each copy because a patch overwrites bytes
    // in place, without moving what follows.
    const Layout at(base);
    const std::uint32_t readme_crc = crc32_ieee("read me\n");
    // The change to make to the copy, the full text expected, and an allowance that just one case
    // lowers.
    struct Case {
        std::string name;
        std::function<void(std::string&)> mutate;
        std::string message;
        std::uint64_t allowance = LARGE_ALLOWANCE;
    };
    using testing::patch_bytes;
    using testing::patch_le16;
    using testing::patch_le32;
    // The replacement names are as long as those they overwrite, four bytes for bin/ and ten for
    // README.txt, so the headers still line up. They are put in the central header alone, which is
    // thus the one whose names are judged. The allowance of 2297 is one byte below the 2290 + 8
    // that the files need. With the compressed size cut to 7, "read me" fails both its CRC and its
    // size, and the CRC must be reported.
    const Case cases[] = {
        {"empty", [](std::string& z) { z.clear(); }, "not a zip archive: no end-of-central-directory record"},
        {"no end record", [&](std::string& z) { patch_bytes(z, at.eocd, "XX"); },
         "not a zip archive: no end-of-central-directory record"},
        {"end record cut", [&](std::string& z) { z = z.substr(at.eocd, 19); }, "zip record ends inside a field"},
        {"zip64 offset", [&](std::string& z) { patch_le32(z, at.eocd + 16, 0xFFFFFFFF); },
         "zip uses the Zip64 format, which this reader does not accept"},
        {"zip64 count", [&](std::string& z) { patch_le16(z, at.eocd + 10, 0xFFFF); },
         "zip uses the Zip64 format, which this reader does not accept"},
        {"disk", [&](std::string& z) { patch_le16(z, at.eocd + 4, 1); }, "zip spans multiple disks"},
        {"start disk", [&](std::string& z) { patch_le16(z, at.eocd + 6, 2); }, "zip spans multiple disks"},
        {"huge directory", [&](std::string& z) { patch_le32(z, at.eocd + 12, 16 * 1024 * 1024 + 1); },
         "zip central directory is implausibly large"},
        {"directory past the end", [&](std::string& z) { patch_le32(z, at.eocd + 12, 4096); },
         "zip central directory could not be read: failed to fill whole buffer"},
        {"central signature", [&](std::string& z) { patch_bytes(z, at.central[1], "PK\x01\x01"); },
         "zip central directory header is malformed"},
        {"one record too many", [&](std::string& z) { patch_le16(z, at.eocd + 10, 4); },
         "zip central directory header is malformed"},
        {"directory ends early",
         [&](std::string& z) {
             // Raising the count alone makes the reader look for a fourth header right at the end
             // of the directory, which is the malformed case above. Giving the third header a
             // 100-byte comment as well makes it step past the end, which is the other message.
             patch_le16(z, at.eocd + 10, 4);
             patch_le16(z, at.central[2] + 32, 100);
         },
         "zip central directory ends early"},
        {"encrypted", [&](std::string& z) { patch_le16(z, at.central[2] + 8, 1); }, "zip entry is encrypted"},
        {"data descriptor", [&](std::string& z) { patch_le16(z, at.central[2] + 8, 8); },
         "zip entry carries a data descriptor, whose sizes this reader will not trust"},
        {"name past the directory", [&](std::string& z) { patch_le16(z, at.central[2] + 28, 0xFFFF); },
         "zip entry name is truncated"},
        {"name not UTF-8", [&](std::string& z) { patch_bytes(z, at.central[2] + 46, "\xFF"); },
         "zip entry name is not valid UTF-8"},
        {"zip64 compressed size", [&](std::string& z) { patch_le32(z, at.central[2] + 20, 0xFFFFFFFF); },
         "zip entry uses a Zip64 extended field, which this reader does not accept"},
        {"zip64 size", [&](std::string& z) { patch_le32(z, at.central[2] + 24, 0xFFFFFFFF); },
         "zip entry uses a Zip64 extended field, which this reader does not accept"},
        {"zip64 local offset", [&](std::string& z) { patch_le32(z, at.central[2] + 42, 0xFFFFFFFF); },
         "zip entry uses a Zip64 extended field, which this reader does not accept"},
        {"only slashes", [&](std::string& z) { patch_bytes(z, at.central[0] + 46, "////"); },
         "archive entry has an empty path"},
        {"climbing", [&](std::string& z) { patch_bytes(z, at.central[2] + 46, "a/../b.txt"); },
         "archive entry a/../b.txt climbs out of the destination"},
        {"absolute", [&](std::string& z) { patch_bytes(z, at.central[2] + 46, "/EADME.txt"); },
         "archive entry /EADME.txt is an absolute path"},
        {"backslash", [&](std::string& z) { patch_bytes(z, at.central[2] + 46, "R\\ADME.txt"); },
         "archive entry R\\ADME.txt contains a backslash, which names a different file on each system"},
        {"drive", [&](std::string& z) { patch_bytes(z, at.central[2] + 46, "R:ADME.txt"); },
         "archive entry R:ADME.txt carries a drive letter"},
        {"NUL", [&](std::string& z) { patch_bytes(z, at.central[2] + 46, std::string("RE\0DME.txt", 10)); },
         "archive entry path contains a NUL byte"},
        {"allowance", [](std::string&) {},
         "archive inflates past the " + std::to_string(SCRIPT.size() + 8 - 1) + " bytes this extraction allows",
         SCRIPT.size() + 8 - 1},
        {"method", [&](std::string& z) { patch_le16(z, at.central[2] + 10, 12); },
         "README.txt uses zip compression method 12, and this reader accepts only stored and deflate"},
        {"local signature", [&](std::string& z) { patch_bytes(z, at.local[2], "PK\x07\x08"); },
         "README.txt does not start with a local file header"},
        {"local header past the end", [&](std::string& z) { patch_le32(z, at.central[2] + 42, at.eocd + 10); },
         "zip local header could not be read: failed to fill whole buffer"},
        {"CRC", [&](std::string& z) { patch_le32(z, at.central[2] + 16, readme_crc ^ 1); },
         "README.txt fails its CRC-32: the archive states " + crc_text(readme_crc ^ 1) + " and the bytes give " +
             crc_text(readme_crc)},
        {"stored longer than its data", [&](std::string& z) { patch_le32(z, at.central[2] + 24, 9); },
         "README.txt is 8 bytes and the archive states 9"},
        {"stored data cut, CRC first", [&](std::string& z) { patch_le32(z, at.central[2] + 20, 7); },
         "README.txt fails its CRC-32: the archive states " + crc_text(readme_crc) + " and the bytes give " +
             crc_text(crc32_ieee("read me"))},
        {"inflates past its size", [&](std::string& z) { patch_le32(z, at.central[1] + 24, 1); },
         "bin/vesk is " + std::to_string(SCRIPT.size()) + " bytes and the archive states 1"},
        {"deflate cut", [&](std::string& z) { patch_le32(z, at.central[1] + 20, 5); },
         "zip entry ended before its DEFLATE stream did"},
        {"deflate malformed", [&](std::string& z) { patch_bytes(z, at.data[1], "\xFF"); },
         "zip entry's DEFLATE stream is malformed: Data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string zip = base;
        c.mutate(zip);
        auto r = extract(zip, c.allowance);
        ASSERT_FALSE(r);
        // Even a directory that cannot be read in full counts as a fault of the archive here, not
        // of the system.
        EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST_F(ZipExtraction, EntriesAreWrittenInTurnUntilTheFirstFailure) {
    VSS_REQUIRE_TOOL("python3");
    const std::string base = python_zip(dir);
    std::string zip = base;
    const Layout at(zip);
    // Method 12 is not accepted, and the refusal comes when extraction reaches this third entry,
    // after the first two are done.
    testing::patch_le16(zip, at.central[2] + 10, 12);
    ASSERT_FALSE(extract(zip));
    // The earlier entries were written, and the refused one's empty file was created.
    EXPECT_EQ(testing::read_file(stage_path + "/bin/vesk"), SCRIPT);
    EXPECT_EQ(testing::read_file(stage_path + "/README.txt"), "");

    // One byte too few for both files. The stage stays empty, without even the directory, so the
    // stated sizes must be added up before the first write.
    auto nothing = extract(base, SCRIPT.size() + 8 - 1);
    ASSERT_FALSE(nothing);
    EXPECT_TRUE(testing::snapshot_tree(stage_path).empty());
}

TEST_F(ZipExtraction, EdgesOfTheContainer) {
    // An empty archive, an end record found last in a comment, and a directory named with
    // repeated slashes.
    auto empty = extract(testing::write_zip({}));
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    testing::ZipArchive decoy = testing::stored_archive({{"a.txt", "a"}});
    // A complete end record of 22 bytes that counts no entries. The length is passed because the
    // zero bytes would otherwise end the string after its signature.
    const std::string fake_end("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);
    // The length field is set apart from the comment's bytes, so both must be given and agree.
    decoy.comment_length = 22;
    decoy.comment = fake_end;
    // The search takes the last signature, which is the one in the comment, so a.txt is not seen
    // and the archive reads as empty.
    auto last = extract(testing::write_zip(decoy));
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_TRUE(last->empty());

    // Both spellings come out as bin. A directory that already exists is no error, and each entry
    // is still returned, so the count is 3.
    auto dirs = extract(testing::write_zip(testing::stored_archive({{"bin/", ""}, {"bin//", ""}, {"bin/x", "x"}})));
    ASSERT_TRUE(dirs) << dirs.error().message;
    ASSERT_EQ(dirs->size(), 3u);
    EXPECT_EQ((*dirs)[0].path, "bin");
    EXPECT_EQ((*dirs)[1].path, "bin");
    EXPECT_TRUE((*dirs)[1].is_directory);
    EXPECT_EQ((*dirs)[1].mode, 0755u);

    // Unlike a directory, a file must not exist yet. The second a.txt is refused by the system's
    // own error, which makes it a state failure, and the first one's content is left alone.
    auto twice = extract(testing::write_zip(testing::stored_archive({{"a.txt", "a"}, {"a.txt", "b"}})));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(twice.error().message, "archive file could not be created: File exists (os error 17)");
    EXPECT_EQ(testing::read_file(stage_path + "/a.txt"), "a");
}

TEST_F(ZipExtraction, FileSystemFailuresAreStateUnavailable) {
    const std::string zip = testing::write_zip(testing::stored_archive({{"d/", ""}, {"d/a.txt", "a"}}));
    // Each row names a system call, what it acts on and the message wanted when it fails with an
    // input/output error. The archive has a directory with a file in it, so there are two
    // directories to flush: the stage itself and d. The function at the end runs a new extraction
    // for each fault.
    testing::expect_each_fault_fails(
        {
            {"mkdir", "d", "archive directory could not be created: Input/output error (os error 5)"},
            {"write", "archive file", "zip entry could not be written: Input/output error (os error 5)"},
            // Entries are made durable together at the end: the file system once, then
            // each directory an entry was made in.
            {"syncfs", "archive file", "archive file could not be flushed: Input/output error (os error 5)"},
            {"fsync", ".", "archive directory could not be flushed: Input/output error (os error 5)"},
            {"fsync", "d", "archive directory could not be flushed: Input/output error (os error 5)"},
        },
        [&] { return extract(zip); });
}

TEST_F(ZipExtraction, ADeflateBombStopsAtItsDeclaredSizeWithoutWritingItsBulk) {
    // 256 MiB of zeros declared as one byte.
    testing::ZipEntry bomb;
    bomb.name = "bomb";
    bomb.method = 8;
    bomb.data = testing::raw_deflate_zeros(256ull << 20);
    bomb.uncompressed_size = 1;
    // Not the CRC of the zeros. It does not matter, as neither refusal below turns on it.
    bomb.crc = 0;
    testing::ZipArchive archive;
    archive.entries = {bomb};
    auto r = extract(testing::write_zip(archive));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    // Inflating stopped at its first output chunk, already past the stated size.
    EXPECT_EQ(r.error().message, "bomb is 262144 bytes and the archive states 1");
    // The file was created before inflating began, but the chunk that went past the stated size
    // was not written.
    EXPECT_EQ(testing::read_file(stage_path + "/bomb"), "");

    // Declared honestly, the same bytes exceed the allowance before anything is written.
    archive.entries[0].uncompressed_size = 256u << 20;
    auto honest = extract(testing::write_zip(archive), 64u << 20);
    ASSERT_FALSE(honest);
    EXPECT_EQ(honest.error().message, "archive inflates past the 67108864 bytes this extraction allows");
    EXPECT_TRUE(testing::snapshot_tree(stage_path).empty());
}

TEST_F(ZipExtraction, ABlockChangedAfterVerificationIsRefusedByTheReader) {
    testing::ArtifactStage s(dir, testing::write_zip(testing::stored_archive({{"big", std::string(200000, 'z')}})));
    // The data starts 33 bytes in, after the local header and the name, so byte 70000 is inside
    // it, in the second 65536-byte block. The central directory begins at 200033, in the fourth
    // block, and still reads well, so the failure comes from the entry's data.
    testing::change_byte(s.artifact_path, 70000);
    auto r = extract_zip(s.reader, s.stage_path, LARGE_ALLOWANCE, s.stage.get(), "big");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(r.error().message, "zip entry could not be read: software artifact block changed after verification");
    // The message puts the extraction's words before the reader's, while source keeps the reader's
    // text alone.
    EXPECT_EQ(r.error().source, "software artifact block changed after verification");
}

// Extraction reads the files' data on a second thread, entries ahead of the files it
// writes. What is read ahead must never decide the answer: an entry refused before a fault
// is refused in its own words, a fault stops the extraction at its entry with what came
// before written whole, and a refusal is the same when nothing is written.
TEST_F(ZipExtraction, ReadingAheadNeverChangesWhereOrHowExtractionStops) {
    // The seed is a copy that serves as the generator's state, so the same seed gives the same
    // bytes and two seeds give files that differ.
    const auto noise = [](std::uint32_t seed, std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
        return bytes;
    };
    const std::string a = noise(1, 1 << 20);
    // Long enough that the byte changed in its middle shares a block neither with the files
    // before it nor with the tail and the central directory.
    const std::string c = noise(2, 300000);
    // The two optional fields are indexes into members and place the fault. The made list names
    // the files that must exist afterwards, and a_whole is false where a itself holds the changed
    // byte.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> members;
        std::optional<std::size_t> changed_in{};  // a byte changed after verification in this entry's data
        std::optional<std::size_t> bad_crc_of{};
        std::string message;
        std::vector<std::string> made;
        bool a_whole = true;
    };
    const std::string CHANGED = "zip entry could not be read: software artifact block changed after verification";
    // In the first three cases the system refuses an entry before, or at, the one with the fault,
    // and that refusal must win even if the fault was already read. The fourth puts the changed
    // block first, so the repeated b is not reached. In the last, c exists although its CRC is
    // wrong, because the file is created before its data has been checked to the end.
    const Case cases[] = {
        {"a file twice before a changed block", {{"a", a}, {"b", "b"}, {"b", "b"}, {"c", c}}, 3, {},
         "archive file could not be created: File exists (os error 17)", {"a", "b"}},
        {"a file twice, the second changed", {{"a", a}, {"b", "b"}, {"b", c}}, 2, {},
         "archive file could not be created: File exists (os error 17)", {"a", "b"}},
        {"a path through a file before a bad CRC", {{"a", a}, {"a/inner", "x"}, {"c", c}}, {}, 2,
         "archive file could not be created: Not a directory (os error 20)", {"a"}},
        {"a changed block before a file twice", {{"a", a}, {"b", "b"}, {"b", "b"}, {"c", c}}, 0, {}, CHANGED, {"a"},
         false},
        {"a bad CRC in the last file", {{"a", a}, {"b", "b"}, {"c", c}}, {}, 2,
         "c fails its CRC-32: the archive states 0x00000001 and the bytes give " + crc_text(crc32_ieee(c)),
         {"a", "b", "c"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing::ZipArchive archive = testing::stored_archive(k.members);
        if (k.bad_crc_of) archive.entries[*k.bad_crc_of].crc = 1;
        const std::string zip = testing::write_zip(archive);
        testing::ArtifactStage s(dir, zip);
        // Offset 150000 is the middle of c and also lies inside the 1 MiB of a. The byte is
        // changed after the stage has made its verified reader, so the digests no longer match.
        if (k.changed_in) testing::change_byte(s.artifact_path, Layout(zip).data[*k.changed_in] + 150000);
        auto r = extract_zip(s.reader, s.stage_path, LARGE_ALLOWANCE, s.stage.get(), "a");
        ASSERT_FALSE(r);
        // A file the system cannot create is a state failure; the archive's own faults are not.
        EXPECT_EQ(r.error().kind, k.message.starts_with("archive file could not be created")
                                      ? ProviderErrorKind::state_unavailable
                                      : ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(r.error().message, k.message);
        for (const char* name : {"a", "b", "c"}) {
            const std::string path = s.stage_path + "/" + name;
            const bool made = std::find(k.made.begin(), k.made.end(), name) != k.made.end();
            ASSERT_EQ(std::filesystem::exists(path), made) << name;
            // When a itself was changed, how much of it reached the disk is left open and its
            // existence is enough.
            if (made && k.a_whole && std::string_view(name) == "a") {
                EXPECT_EQ(std::filesystem::file_size(path), a.size());
            }
        }
        // The check below verifies a new file written from the unpatched zip, where the changed
        // byte does not occur, so it has no changed block to find.
        if (k.changed_in) continue;
        testing::write_file(dir.join("again"), zip);
        VerifiedArtifactReader again = testing::verified_reader_of(dir.join("again"));
        // Nothing is written to this destination, yet the texts must match, including "Not a
        // directory" for a/inner, with no file a on disk to cause it.
        ExtractionDestination nowhere = ExtractionDestination::nowhere();
        auto checked = extract_zip(again, "stage", LARGE_ALLOWANCE, nowhere, "a");
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, k.message);
    }
}

// The thread that reads the entries ahead running out of memory fails the extraction at
// the entry it had not read whole, as the program's own failure rather than the
// archive's: at its first read the first file is made empty, at its last the first is
// whole. The thread is joined either way.
TEST_F(ZipExtraction, AReadingThreadThatRunsOutOfMemoryFailsTheExtraction) {
    const auto noise = [](std::uint32_t seed, std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
        return bytes;
    };
    const std::string zip =
        testing::write_zip(testing::stored_archive({{"a", noise(1, 1 << 20)}, {"c", noise(2, 4 << 20)}}));
    int reads = 0;
    {
        testing::ArtifactStage s(dir, zip);
        // With 0 no read fails and the calls are just counted, which gives the number of the last
        // read for the runs below. The count covers reads off this thread.
        testing::OutOfMemoryOffThisThread counting("read", "software artifact", 0);
        ASSERT_TRUE(extract_zip(s.reader, s.stage_path, LARGE_ALLOWANCE, s.stage.get(), "a"));
        reads = counting.calls();
    }
    // Each pair is the read that fails and the size that a must then have: nothing at the first,
    // its full 1048576 bytes at the last, by which time only data of c is missing.
    for (const auto& [nth, a_size] : {std::pair{1, 0u}, std::pair{reads, 1u << 20}}) {
        SCOPED_TRACE("the artifact's read " + std::to_string(nth) + " of " + std::to_string(reads));
        testing::ArtifactStage s(dir, zip);
        // Declared outside the block so that the result outlives the injected fault, which is gone
        // before the checks below look at the files.
        Result<std::vector<ExtractedEntry>> r;
        {
            testing::OutOfMemoryOffThisThread out_of_memory("read", "software artifact", nth);
            r = extract_zip(s.reader, s.stage_path, LARGE_ALLOWANCE, s.stage.get(), "a");
            // Makes sure the fault really struck, so that a run whose reads are fewer than counted
            // is told apart from one that swallowed the failure.
            ASSERT_TRUE(out_of_memory.thrown());
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(r.error().message, "zip entries could not be read ahead of the writes: out of memory");
        EXPECT_EQ(std::filesystem::file_size(s.stage_path + "/a"), a_size);
    }
}

}  // namespace
}  // namespace vss::core::archive::zip_extraction_test
