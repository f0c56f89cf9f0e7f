#pragma once
// A small ZIP writer for tests: by default it writes exactly the strict stored layout a
// bundle must have; every field of an entry and of the end record can be set to anything
// so that each rule of the reader can be broken on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vss::testing {

struct ZipEntry {
    std::string name;
    std::string data;
    // Central directory fields.
    std::uint16_t version_made_by = 0x031E;  // Unix, 3.0
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0x0021;  // 1980-01-01
    std::optional<std::uint32_t> crc;              // none: the CRC-32 of `data`
    std::optional<std::uint32_t> compressed_size;  // none: the size of `data`
    std::optional<std::uint32_t> uncompressed_size;
    std::string extra;
    std::string comment;
    std::uint32_t external_attributes = 0100644u << 16;
    // Local header fields; none: the same as the central entry.
    std::optional<std::string> local_name;
    std::optional<std::uint16_t> local_method;
    std::optional<std::uint16_t> local_time;
    std::optional<std::uint16_t> local_date;
    std::string local_extra;
    // Index of an earlier entry whose local header this central entry points at; no
    // local header of its own is written, and `data` only gives the central sizes and
    // CRC (set those instead to keep a large member from being copied).
    std::optional<std::size_t> share_local_of;
};

struct ZipArchive {
    std::vector<ZipEntry> entries;
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::optional<std::uint16_t> entries_on_disk;  // none: the entry count
    std::optional<std::uint16_t> total_entries;
    std::optional<std::uint32_t> directory_offset;  // none: where the directory is written
    std::uint16_t comment_length = 0;               // the field, whatever follows
    std::string comment;                            // bytes written after the end record
};

std::string write_zip(const ZipArchive& archive);

// Stored entries named and filled as given, in that order.
ZipArchive stored_archive(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace vss::testing
