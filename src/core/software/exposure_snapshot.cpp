/*
 * Turns stamps, snapshots and switch records into JSON and back. Writing builds upward:
 * stamp_value is nested in snapshot_value, that in switch_record_value, and the encoders print the
 * result compactly. Reading goes through the field tables, except for a snapshot entry, which is a
 * bare pair and is taken apart by hand. A member added to one of the types needs its place both in
 * the table and in the value function, or it is lost in one direction.
 */
#include "core/software/exposure_snapshot.hpp"

#include "core/json/writer.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

bool same_stamp_content(const Stamp& a, const Stamp& b) {
    return a.length == b.length && a.mode == b.mode && a.link == b.link && a.content == b.content;
}

namespace {

// The names and their order are those stamp_value writes, so what encode_stamp prints can be read
// back.
constexpr std::array<json::Field<Stamp>, 6> STAMP_FIELDS = {
    json::field<&Stamp::device>("device"),   json::field<&Stamp::inode>("inode"),
    json::field<&Stamp::length>("length"),   json::field<&Stamp::mode>("mode"),
    json::field<&Stamp::link>("link"),       json::field<&Stamp::content>("content"),
};

constexpr std::array<json::Field<Snapshot>, 3> SNAPSHOT_FIELDS = {
    json::field<&Snapshot::root_identity>("root_identity"),
    json::field<&Snapshot::bin_identity>("bin_identity"),
    json::field<&Snapshot::entries>("entries"),
};

constexpr std::array<json::Field<SoftwareSwitchRecord>, 6> SWITCH_FIELDS = {
    json::field<&SoftwareSwitchRecord::schema_version>("schema_version"),
    json::field<&SoftwareSwitchRecord::command>("command"),
    json::field<&SoftwareSwitchRecord::version>("version"),
    json::field<&SoftwareSwitchRecord::member>("member"),
    json::field<&SoftwareSwitchRecord::receipt_digest>("receipt_digest"),
    json::field<&SoftwareSwitchRecord::predecessor>("predecessor"),
};

}  // namespace

// The order of the members here is their order in the bytes. Changing it would change the digest
// of a snapshot that holds the same facts.
json::Value stamp_value(const Stamp& stamp) {
    return json::make_object({{"device", stamp.device},
                              {"inode", stamp.inode},
                              {"length", stamp.length},
                              {"mode", stamp.mode},
                              {"link", stamp.link},
                              {"content", stamp.content}});
}

json::Value snapshot_value(const Snapshot& snapshot) {
    json::Array entries;
    entries.reserve(snapshot.entries.size());
    for (const SnapshotEntry& entry : snapshot.entries) {
        // A name that did not exist keeps its place with null, as in ["tool",null], so the pair
        // still has two elements and the slots do not shift.
        entries.push_back(json::Array{entry.name, entry.stamp ? stamp_value(*entry.stamp) : json::Value()});
    }
    return json::make_object({{"root_identity", identity_value(snapshot.root_identity)},
                              {"bin_identity", identity_value(snapshot.bin_identity)},
                              {"entries", std::move(entries)}});
}

json::Value switch_record_value(const SoftwareSwitchRecord& record) {
    return json::make_object({{"schema_version", record.schema_version},
                              {"command", record.command},
                              {"version", record.version},
                              {"member", record.member},
                              {"receipt_digest", record.receipt_digest},
                              {"predecessor", snapshot_value(record.predecessor)}});
}

void encode_stamp(const Stamp& stamp, std::string& out) { json::write_compact(stamp_value(stamp), out); }

void encode_snapshot(const Snapshot& snapshot, std::string& out) { json::write_compact(snapshot_value(snapshot), out); }

std::string encode_switch_record(const SoftwareSwitchRecord& record) { return json::to_compact(switch_record_value(record)); }

json::Decoded<void> decode_into(const json::Value& value, Stamp& out) {
    return json::read_record_into(value, "Stamp", STAMP_FIELDS, out);
}

// Decodes straight into `out`: when the stamp is refused, the name has already been set, so `out`
// is of use after success alone.
json::Decoded<void> decode_into(const json::Value& value, SnapshotEntry& out) {
    const json::Array* pair = value.as_array();
    if (pair == nullptr) return json::invalid_type(value, "a tuple of 2 elements");
    // An array of three elements is refused with "invalid length 3, expected a tuple of 2
    // elements"; the test also guards the two index reads below.
    if (pair->size() != 2) {
        return std::unexpected("invalid length " + std::to_string(pair->size()) + ", expected a tuple of 2 elements");
    }
    if (auto name = json::decode_into((*pair)[0], out.name); !name) return name;
    return json::decode_into((*pair)[1], out.stamp);
}

json::Decoded<void> decode_into(const json::Value& value, Snapshot& out) {
    return json::read_record_into(value, "Snapshot", SNAPSHOT_FIELDS, out);
}

json::Decoded<void> decode_into(const json::Value& value, SoftwareSwitchRecord& out) {
    return json::read_record_into(value, "SoftwareSwitchRecord", SWITCH_FIELDS, out);
}

json::Decoded<Snapshot> decode_snapshot(std::string_view bytes) { return json::decode_record_text<Snapshot>(bytes); }

// Fills a local vector, so a failure in a later entry returns the error and none of the entries
// read before it.
json::Decoded<std::vector<SnapshotEntry>> decode_snapshot_entries(const json::Value& entries) {
    std::vector<SnapshotEntry> out;
    if (auto done = json::decode_into(entries, out); !done) return std::unexpected(std::move(done).error());
    return out;
}

// The key holds the record kind, the command and an empty last part, but not the version: switches
// of the same command to different versions share one key.
Result<void> store_switch_record(int prefix_fd, const SoftwareSwitchRecord& record) {
    return put_software_record(prefix_fd, SoftwareRecordKey{SoftwareRecordKind::switch_record, record.command, ""},
                               encode_switch_record(record));
}

}  // namespace vss::core::software
