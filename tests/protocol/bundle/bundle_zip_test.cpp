/*
 * Exercises read_bundle_zip with small archives built in memory and with archive files kept beside
 * the test. Each row of the refusal table starts from the same two-member archive, bends it either
 * in its description before write_zip or in the finished bytes after it, and compares error code
 * and text. The later tests cover what is accepted: member order, modes, an empty archive, and
 * member bytes that are views into the artifact, which therefore has to outlive them.
 */
#include "protocol/bundle/bundle_zip.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "support/files.hpp"
#include "support/zip_writer.hpp"

namespace vss::protocol::bundle_zip_test {
namespace {

using core::ProviderErrorCode;
using core::WireRefusal;
using testing::ZipArchive;

constexpr auto FORMAT = ProviderErrorCode::unsupported_bundle_format;

ZipArchive two_members() { return testing::stored_archive({{"a", "x"}, {"b", "yz"}}); }

// ZIP numbers are little-endian, so the low byte goes first: 0x1234 is stored as 34 12. Both at
// and at + 1 must lie inside the string.
void put16(std::string& bytes, std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xFF);
    bytes[at + 1] = static_cast<char>(v >> 8);
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Builds the number from its highest byte down, so 41 00 00 00 gives 0x41, or 65. The cast
    // keeps a char of 0x80 or more from sign-extending over the upper bits.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
}

// The end record is 22 bytes long with the directory offset at byte 16, hence 6 from the end. This
// holds only while no archive comment follows the record.
std::size_t directory_offset(const std::string& bytes) { return get32(bytes, bytes.size() - 6); }

struct ContainerCase {
    std::string label;
    // Applied to the description before it is written, which suits fields the writer can be told
    // to get wrong.
    std::function<void(ZipArchive&)> edit_archive;
    // Applied to the written bytes, for damage made at a known offset. A nullptr in either slot
    // leaves the function empty and that step is skipped.
    std::function<void(std::string&)> edit_bytes;
    ProviderErrorCode code;
    std::string detail;
};

// One small archive per rule, each breaking only that rule; the first failing rule is
// the one reported.
TEST(BundleZip, EachContainerRuleRefusesWithItsOwnMessage) {
    const std::string pinned =
        "a bundle member's timestamp is pinned to 1980-01-01T00:00:00; a local clock in the archive would make the "
        "same input produce different bytes";
    // The 21-byte row is one short of an end record. Claiming three entries sends the reader past
    // the two real ones, hence the complaint about entry 2. In "name past the end", 47 skips the
    // first central record (46 fixed bytes and a one-letter name) and 28 reaches the name length
    // of the second. "data past the end" raises both sizes to 1000, since unequal sizes would be
    // refused for that instead. The pinned date is 0x0021 in DOS form, so 0x0022 is one day late.
    const std::vector<ContainerCase> cases = {
        {"21 bytes", nullptr, [](std::string& b) { b = std::string(21, '\0'); }, FORMAT,
         "the artifact is too short to be a ZIP"},
        {"archive comment", [](ZipArchive& a) { a.comment = "c", a.comment_length = 1; }, nullptr, FORMAT,
         "the artifact does not end with a comment-free end-of-central-directory record"},
        {"second disk", [](ZipArchive& a) { a.disk = 1; }, nullptr, FORMAT, "a bundle is a single-disk archive"},
        {"directory on another disk", [](ZipArchive& a) { a.directory_disk = 2; }, nullptr, FORMAT,
         "a bundle is a single-disk archive"},
        {"entries on disk", [](ZipArchive& a) { a.entries_on_disk = 1; }, nullptr, FORMAT,
         "the central directory spans disks"},
        {"comment length field", [](ZipArchive& a) { a.comment_length = 5; }, nullptr, FORMAT,
         "a bundle carries no archive comment"},
        {"directory offset at a local header", [](ZipArchive& a) { a.directory_offset = 0; }, nullptr, FORMAT,
         "central directory entry 0 is malformed"},
        {"directory offset past the end", [](ZipArchive& a) { a.directory_offset = 100000; }, nullptr, FORMAT,
         "the artifact is truncated"},
        {"more entries than written", [](ZipArchive& a) { a.entries_on_disk = a.total_entries = 3; }, nullptr, FORMAT,
         "central directory entry 2 is malformed"},
        {"creator not Unix", [](ZipArchive& a) { a.entries[1].version_made_by = 0x0014; }, nullptr, FORMAT,
         "every bundle member is written by a Unix creator"},
        {"UTF-8 flag", [](ZipArchive& a) { a.entries[0].flags = 0x0800; }, nullptr, FORMAT,
         "a bundle member sets no general-purpose flags"},
        {"deflated", [](ZipArchive& a) { a.entries[0].method = 8; }, nullptr, FORMAT,
         "a bundle member is stored, never compressed"},
        {"clock time", [](ZipArchive& a) { a.entries[0].time = 1; }, nullptr, FORMAT, pinned},
        {"clock date", [](ZipArchive& a) { a.entries[0].date = 0x0022; }, nullptr, FORMAT, pinned},
        {"sizes disagree", [](ZipArchive& a) { a.entries[0].uncompressed_size = 2; }, nullptr, FORMAT,
         "a stored member's two sizes disagree"},
        {"central extra", [](ZipArchive& a) { a.entries[0].extra = "UT"; }, nullptr, FORMAT,
         "a bundle member carries no extra or comment field"},
        {"central comment", [](ZipArchive& a) { a.entries[1].comment = "c"; }, nullptr, FORMAT,
         "a bundle member carries no extra or comment field"},
        {"name not UTF-8", [](ZipArchive& a) { a.entries[0].name = "\xff"; }, nullptr, FORMAT,
         "a member name is not valid UTF-8"},
        {"name past the end", nullptr,
         [](std::string& b) { put16(b, directory_offset(b) + 47 + 28, 0xFFFF); }, FORMAT,
         "a member name runs past the end of the artifact"},
        {"no local header", nullptr, [](std::string& b) { b[0] = 'X'; }, FORMAT, R"(member "a" has no local header)"},
        {"local method", [](ZipArchive& a) { a.entries[0].local_method = 8; }, nullptr, FORMAT,
         R"(member "a" is compressed)"},
        {"local clock", [](ZipArchive& a) { a.entries[1].local_date = 0x5021; }, nullptr, FORMAT, pinned},
        {"local extra", [](ZipArchive& a) { a.entries[0].local_extra = "UT"; }, nullptr, FORMAT,
         R"(member "a" carries a local extra field)"},
        {"local name differs", [](ZipArchive& a) { a.entries[1].local_name = "c"; }, nullptr, FORMAT,
         R"(member "b" is named differently in its local header)"},
        {"local name not UTF-8", [](ZipArchive& a) { a.entries[1].local_name = "\xc3"; }, nullptr, FORMAT,
         "a member name is not valid UTF-8"},
        {"data past the end",
         [](ZipArchive& a) { a.entries[0].compressed_size = a.entries[0].uncompressed_size = 1000; }, nullptr,
         FORMAT, R"(member "a" is truncated)"},
        {"CRC", [](ZipArchive& a) { a.entries[1].crc = 1; }, nullptr, ProviderErrorCode::digest_mismatch,
         R"(member "b" does not match its recorded CRC)"},
        {"CRC of a name that needs quoting",
         [](ZipArchive& a) {
             a.entries[0].name = "a\"\\\t\n\r\x01\u200b\u00e9";
             // A wrong checksum is what gets the name quoted at all, as the name itself is valid
             // UTF-8 and acceptable.
             a.entries[0].crc = 7;
         },
         nullptr, ProviderErrorCode::digest_mismatch,
         R"(member "a\"\\\t\n\r\u{1}\u{200b})" "\u00e9" R"(" does not match its recorded CRC)"},
    };
    for (const ContainerCase& c : cases) {
        // Built anew for each row because the edits change the archive in place.
        ZipArchive archive = two_members();
        if (c.edit_archive) c.edit_archive(archive);
        std::string bytes = testing::write_zip(archive);
        if (c.edit_bytes) c.edit_bytes(bytes);
        auto result = read_bundle_zip(bytes);
        // Stops the test here if the archive was accepted, since the next line reads the error.
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error(), WireRefusal::refusal(c.code, c.detail)) << c.label << ": " << result.error().display();
    }
}

TEST(BundleZip, ReadsMembersInCentralOrderAsViewsOfTheArtifact) {
    ZipArchive archive = testing::stored_archive({{"bundle.json", "{}"}, {"files/x", ""}, {"z", "zz"}});
    // Attributes of zero mean no mode was recorded, which has to come back as nullopt rather than
    // as mode 0.
    archive.entries[1].external_attributes = 0;
    // The Unix mode sits in the upper 16 bits. The regular-file bits 0100000 are dropped on
    // reading, so 0100755 is reported as 0755.
    archive.entries[2].external_attributes = 0100755u << 16;
    // The creator is the high byte, 3 for Unix; a low byte of zero must not matter.
    archive.entries[2].version_made_by = 0x0300;
    // Kept in a named variable because the members read below point into it.
    std::string bytes = testing::write_zip(archive);

    auto members = read_bundle_zip(bytes);
    ASSERT_TRUE(members.has_value()) << members.error().display();
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].name, "bundle.json");
    EXPECT_EQ((*members)[0].bytes, "{}");
    EXPECT_EQ((*members)[0].mode, std::optional<std::uint16_t>(0644));
    EXPECT_EQ((*members)[1].bytes, "");
    EXPECT_EQ((*members)[1].mode, std::nullopt);
    EXPECT_EQ((*members)[2].mode, std::optional<std::uint16_t>(0755));
    // The empty member is held to this too: its view has no length but must still point into the
    // artifact.
    for (const BundleMember& m : *members) {
        EXPECT_GE(m.bytes.data(), bytes.data());
        EXPECT_LE(m.bytes.data() + m.bytes.size(), bytes.data() + bytes.size());
    }
}

TEST(BundleZip, AnEmptyEndRecordIsAnEmptyArchive) {
    // The written bytes are a temporary that is gone after this statement, which does no harm here
    // as only the emptiness of the list is looked at.
    auto members = read_bundle_zip(testing::write_zip(ZipArchive{}));
    ASSERT_TRUE(members.has_value());
    EXPECT_TRUE(members->empty());
}

// Thousands of central entries may name one large stored member; they are held as views
// of the one buffer, never as thousands of copies.
TEST(BundleZip, EntriesSharingStoredBytesShareTheBuffer) {
    // At 1 MiB each, 4001 separate copies would take about 4 GB, while views cost only their own
    // small size.
    constexpr std::uint32_t size = 1 << 20;
    ZipArchive archive = testing::stored_archive({{"files/big", std::string(size, 'b')}});
    for (int i = 0; i < 4000; ++i) {
        testing::ZipEntry alias;
        alias.name = "files/big";  // one local header, so one name; repeats are refused later
        // The alias carries no data of its own, so its checksum and sizes are copied from the real
        // entry by hand; a mismatch would be refused.
        alias.crc = core::crc32_ieee(archive.entries[0].data);
        alias.compressed_size = alias.uncompressed_size = size;
        // Index of the entry whose local header and data this one points at.
        alias.share_local_of = 0;
        archive.entries.push_back(alias);
    }
    std::string bytes = testing::write_zip(archive);
    auto members = read_bundle_zip(bytes);
    ASSERT_TRUE(members.has_value()) << members.error().display();
    ASSERT_EQ(members->size(), 4001u);
    for (const BundleMember& m : *members) {
        // Equal pointers, not just equal contents, are what prove that nothing was copied.
        ASSERT_EQ(m.bytes.data(), (*members)[0].bytes.data());
        ASSERT_EQ(m.bytes.size(), size);
    }
}

// Archives written by other tools, checked in with how they were made (fixtures/README.md).
TEST(BundleZip, ArchivesMadeByOtherTools) {
    struct Fixture {
        std::string file;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Fixture> fixtures = {
        {"python-stored-1980.zip", ""},
        {"python-current-time.zip",
         "a bundle member's timestamp is pinned to 1980-01-01T00:00:00; a local clock in the archive would make the "
         "same input produce different bytes"},
        {"python-deflated-member.zip", "a bundle member is stored, never compressed"},
        {"python-archive-comment.zip", "the artifact does not end with a comment-free end-of-central-directory record"},
        {"info-zip-defaults.zip", "a bundle member is stored, never compressed"},
    };
    for (const Fixture& f : fixtures) {
        // Built from the source directory so that the test does not depend on where it is run.
        const std::string bytes =
            testing::read_file(std::string(VSS_SOURCE_DIR) + "/tests/protocol/bundle/fixtures/" + f.file);
        auto members = read_bundle_zip(bytes);
        if (f.refusal.empty()) {
            ASSERT_TRUE(members.has_value()) << f.file << ": " << members.error().display();
            // Checked before indexing, as element 5 is read below.
            ASSERT_EQ(members->size(), 6u) << f.file;
            EXPECT_EQ((*members)[0].name, "bundle.json");
            EXPECT_EQ((*members)[5].name, "files/skills/review/SKILL.md");
        } else {
            ASSERT_FALSE(members.has_value()) << f.file;
            // The refused fixtures all share the one format code, so a row gives only the text.
            EXPECT_EQ(members.error(), WireRefusal::refusal(FORMAT, f.refusal)) << f.file;
        }
    }
}

}  // namespace
}  // namespace vss::protocol::bundle_zip_test
