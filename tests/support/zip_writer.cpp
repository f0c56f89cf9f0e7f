/*
 * Turns an archive description into ZIP bytes in one pass: local headers with their data, then the
 * central directory, then the end record. The first part notes where each local header starts, and
 * the second writes that offset into the central entry of the same index. Values the caller sets
 * are written as given, without checking them against the bytes.
 */
#include "support/zip_writer.hpp"

#include "core/digest/sha256.hpp"

namespace vss::testing {

namespace {

// Low byte first, with bits above the sixteenth dropped: 0x12345 comes out as 45 23.
void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::uint32_t crc_of(const ZipEntry& e) { return e.crc ? *e.crc : core::crc32_ieee(e.data); }

}  // namespace

std::string write_zip(const ZipArchive& archive) {
    std::string out;
    std::vector<std::uint32_t> local_offsets;
    for (const ZipEntry& e : archive.entries) {
        // An offset is pushed here too, so that local_offsets[i] still belongs to entry i below;
        // at() throws unless the index is that of an earlier entry.
        if (e.share_local_of) {
            local_offsets.push_back(local_offsets.at(*e.share_local_of));
            continue;
        }
        const std::string& local_name = e.local_name ? *e.local_name : e.name;
        local_offsets.push_back(static_cast<std::uint32_t>(out.size()));
        const std::uint32_t crc = crc_of(e);
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.local_method.value_or(e.method));
        put16(out, e.local_time.value_or(e.time));
        put16(out, e.local_date.value_or(e.date));
        put32(out, crc);
        put32(out, e.compressed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
        put32(out, e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
        put16(out, static_cast<std::uint32_t>(local_name.size()));
        put16(out, static_cast<std::uint32_t>(e.local_extra.size()));
        out += local_name;
        out += e.local_extra;
        // The data goes out whole whatever compressed_size says, and later offsets come from
        // out.size(), so they stay true.
        out += e.data;
    }
    const auto directory = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
        const ZipEntry& e = archive.entries[i];
        put32(out, 0x02014b50);
        put16(out, e.version_made_by);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, e.time);
        put16(out, e.date);
        put32(out, crc_of(e));
        put32(out, e.compressed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
        put32(out, e.uncompressed_size.value_or(static_cast<std::uint32_t>(e.data.size())));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(e.extra.size()));
        put16(out, static_cast<std::uint32_t>(e.comment.size()));
        put16(out, 0);
        put16(out, 0);
        put32(out, e.external_attributes);
        put32(out, local_offsets[i]);
        out += e.name;
        out += e.extra;
        out += e.comment;
    }
    // Measured before the end record is appended. One entry "a" with 3 data bytes and no extras
    // has its directory at 30 + 1 + 3 = 34, with a size of 46 + 1 = 47.
    const auto directory_size = static_cast<std::uint32_t>(out.size()) - directory;
    const auto count = static_cast<std::uint16_t>(archive.entries.size());
    put32(out, 0x06054b50);
    put16(out, archive.disk);
    put16(out, archive.directory_disk);
    put16(out, archive.entries_on_disk.value_or(count));
    put16(out, archive.total_entries.value_or(count));
    put32(out, directory_size);
    put32(out, archive.directory_offset.value_or(directory));
    put16(out, archive.comment_length);
    out += archive.comment;
    return out;
}

ZipArchive stored_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    ZipArchive archive;
    for (const auto& [name, data] : members) {
        // Fields left at their defaults make write_zip derive the CRC and both sizes from the
        // data.
        ZipEntry entry;
        entry.name = name;
        entry.data = data;
        archive.entries.push_back(std::move(entry));
    }
    return archive;
}

}  // namespace vss::testing
