#pragma once
// What the exposure names of a command in a prefix's `bin` held before an operation
// changed them: a Stamp per name, gathered in a Snapshot bound to the identities of the
// prefix and of `bin`; and the switch record that a rollback stores while it moves the
// exposure to another installed version.
//
// The bytes encode_snapshot writes are themselves bound by digest into other records, so
// the same snapshot always encodes to the same bytes (compact, members in order).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/json/record_reader.hpp"
#include "core/json/value.hpp"
#include "core/software/identity.hpp"

namespace vss::core::software {

struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t length = 0;
    std::uint32_t mode = 0;  // permission bits, masked with 0o7777
    bool link = false;
    std::string content;  // a link's target text, a regular file's digest text

    friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Whether two stamps hold the same: length, mode, link and content, whatever their device
// and inode (a copy holds the same as what it copies).
bool same_stamp_content(const Stamp& a, const Stamp& b);

// One exposure name and its stamp; none when the name did not exist.
struct SnapshotEntry {
    std::string name;
    std::optional<Stamp> stamp;

    friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

struct Snapshot {
    Identity root_identity;
    Identity bin_identity;
    std::vector<SnapshotEntry> entries;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct SoftwareSwitchRecord {
    std::uint32_t schema_version = 1;
    std::string command;
    std::string version;         // the installed version switched to
    std::string member;          // that version's executable inside its tree
    std::string receipt_digest;  // of that version's receipt
    Snapshot predecessor;        // the exposure observed before the switch

    friend bool operator==(const SoftwareSwitchRecord&, const SoftwareSwitchRecord&) = default;
};

json::Value stamp_value(const Stamp& stamp);
json::Value snapshot_value(const Snapshot& snapshot);
json::Value switch_record_value(const SoftwareSwitchRecord& record);

// Appends {"device":…,"inode":…,"length":…,"mode":…,"link":…,"content":…}.
void encode_stamp(const Stamp& stamp, std::string& out);
// Appends {"root_identity":…,"bin_identity":…,"entries":[[name,stamp or null],…]}.
void encode_snapshot(const Snapshot& snapshot, std::string& out);
std::string encode_switch_record(const SoftwareSwitchRecord& record);

json::Decoded<void> decode_into(const json::Value& value, Stamp& out);
// Exactly [name, stamp or null].
json::Decoded<void> decode_into(const json::Value& value, SnapshotEntry& out);
json::Decoded<void> decode_into(const json::Value& value, Snapshot& out);
json::Decoded<void> decode_into(const json::Value& value, SoftwareSwitchRecord& out);

json::Decoded<Snapshot> decode_snapshot(std::string_view bytes);
json::Decoded<std::vector<SnapshotEntry>> decode_snapshot_entries(const json::Value& entries);

// Stores the record under (switch, its command) with the bound of 16384 bytes; a longer
// text or an invalid command is refused before the store is opened.
Result<void> store_switch_record(int prefix_fd, const SoftwareSwitchRecord& record);

}  // namespace vss::core::software
