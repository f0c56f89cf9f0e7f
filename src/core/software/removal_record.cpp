/*
 * Converts a removal record to compact JSON and back, and checks a decoded record against the
 * requested command. Encoding builds the value from the identity, stamp and receipt helpers;
 * decoding passes through the decode_into overloads, which read members by way of the two field
 * tables. Decoding checks shape only, so check_removal_record has to be called separately before
 * the names in a record are relied on.
 */
#include "core/software/removal_record.hpp"

#include <array>

#include "core/json/writer.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

using Record = SoftwareRemovalRecord;

// Indexed by the enum's numeric value in both directions, so the order must match RemovalPhase:
// quarantined is 1 and so is its name's index.
constexpr std::array<std::string_view, 3> PHASE_NAMES = {"prepared", "quarantined", "cleaned"};

constexpr std::array<json::Field<RemovalSnapshot>, 3> SNAPSHOT_FIELDS = {
    json::field<&RemovalSnapshot::root_identity>("root_identity"),
    json::field<&RemovalSnapshot::bin_identity>("bin_identity"),
    json::field<&RemovalSnapshot::entries>("entries"),
};

// The operation must stay last: the array form is padded at its end when one element is short, and
// a field added after it would receive that padding instead.
constexpr std::array<json::Field<Record>, 9> RECORD_FIELDS = {
    json::field<&Record::schema_version>("schema_version"),
    json::field<&Record::command>("command"),
    json::field<&Record::version>("version"),
    json::field<&Record::quarantine>("quarantine"),
    json::field<&Record::root_identity>("root_identity"),
    json::field<&Record::receipt>("receipt"),
    json::field<&Record::exposure>("exposure", json::Presence::optional),
    json::field<&Record::phase>("phase"),
    json::field<&Record::operation>("operation", json::Presence::optional),
};

// Each entry becomes a [name, stamp] pair, the two-element shape that the RemovalEntry decoder
// insists on.
json::Value removal_snapshot_value(const RemovalSnapshot& snapshot) {
    json::Value entries = json::Value::array();
    for (const RemovalEntry& entry : snapshot.entries) {
        json::Value pair = json::Value::array();
        pair.push(entry.name);
        pair.push(stamp_value(entry.stamp));
        entries.push(std::move(pair));
    }
    return json::make_object({
        {"root_identity", identity_value(snapshot.root_identity)},
        {"bin_identity", identity_value(snapshot.bin_identity)},
        {"entries", std::move(entries)},
    });
}

}  // namespace

// The index is not bounds-checked, so the phase must be one of the three enumerators; decoded
// phases are.
std::string_view removal_phase_name(RemovalPhase phase) { return PHASE_NAMES[static_cast<std::size_t>(phase)]; }

// The key holds the command but not the version, so removals of two versions of one command share
// a key.
SoftwareRecordKey removal_record_key(std::string_view command) {
    return SoftwareRecordKey{SoftwareRecordKind::removal, std::string(command), ""};
}

std::string encode_software_removal(const Record& record) {
    json::Value value = json::make_object({
        {"schema_version", record.schema_version},
        {"command", record.command},
        {"version", record.version},
        {"quarantine", record.quarantine},
        {"root_identity", identity_value(record.root_identity)},
        {"receipt", receipt_value(record.receipt)},
        {"exposure", record.exposure ? removal_snapshot_value(*record.exposure) : json::Value()},
        {"phase", removal_phase_name(record.phase)},
    });
    // Added after the phase, which keeps the members in the order of RECORD_FIELDS.
    add_operation_member(value, record.operation);
    std::string out;
    out.reserve(128);
    out += json::to_compact(value);
    return out;
}

json::Decoded<void> decode_into(const json::Value& value, RemovalPhase& out) {
    // The phase is a plain string, or the object {"<phase>": null} that some writers use
    // for a variant without data.
    const std::string* name = value.as_string();
    // Any other object leaves the name null and is refused as a wrong type. For example,
    // {"cleaned": null} yields "cleaned", found at index 2, which is RemovalPhase::cleaned.
    if (const json::Object* object = value.as_object()) {
        if (object->size() == 1 && object->front().value.is_null()) name = &object->front().key;
    }
    if (name == nullptr) return json::invalid_type(value, "a removal phase");
    for (std::size_t i = 0; i < PHASE_NAMES.size(); ++i) {
        if (*name == PHASE_NAMES[i]) {
            out = static_cast<RemovalPhase>(i);
            return {};
        }
    }
    return std::unexpected("unknown variant `" + *name + "`");
}

json::Decoded<void> decode_into(const json::Value& value, RemovalEntry& out) {
    const json::Array* pair = value.as_array();
    // The length is checked before either element is indexed; a longer array is refused too, not
    // cut short.
    if (pair == nullptr || pair->size() != 2) return json::invalid_type(value, "a tuple of 2 elements");
    if (auto name = json::decode_into((*pair)[0], out.name); !name) return name;
    // A null stamp is refused here, unlike in a Snapshot: every recorded file existed.
    return decode_into((*pair)[1], out.stamp);
}

json::Decoded<void> decode_into(const json::Value& value, RemovalSnapshot& out) {
    return json::read_record_into(value, "RemovalSnapshot", SNAPSHOT_FIELDS, out);
}

json::Decoded<void> decode_into(const json::Value& value, Record& out) {
    // With nine fields, only an array of exactly eight is padded; other lengths go to the reader
    // unchanged.
    if (const json::Array* array = value.as_array(); array != nullptr && array->size() == RECORD_FIELDS.size() - 1) {
        // The array form may leave out its last element, the operation.
        json::Value padded = value;
        // The padding goes into a copy because the input is const.
        padded.push(json::Value());
        return json::read_record_into(padded, "SoftwareRemovalRecord", RECORD_FIELDS, out);
    }
    return json::read_record_into(value, "SoftwareRemovalRecord", RECORD_FIELDS, out);
}

Result<Record> decode_software_removal(std::string_view bytes) {
    auto record = json::decode_record_text<Record>(bytes);
    // The decoder's reason is dropped, so malformed text and a wrong member give the same error.
    if (!record) return software_inconsistency_into();
    return std::move(*record);
}

Result<void> check_removal_record(const Record& record, std::string_view command) {
    const bool ok = [&] {
        if (record.schema_version != 1 && record.schema_version != 2) return false;
        // Schema 1 is still accepted, but a record of that schema carrying an operation
        // contradicts itself.
        if (record.schema_version == 1 && record.operation) return false;
        if (record.command != command) return false;
        if (!is_plain_name(record.version) || !is_plain_name(record.quarantine)) return false;
        const std::string lead = std::string(REMOVAL_QUARANTINE_PREFIX) + std::string(command) + "-";
        // The strict size test demands a token after the lead. For command "tool" the lead is
        // ".removing-tool-", 15 characters: that name alone is refused, while ".removing-tool-a1"
        // passes.
        return record.quarantine.size() > lead.size() && record.quarantine.starts_with(lead);
    }();
    if (!ok) return software_inconsistency_into();
    return {};
}

bool same_receipt(const Receipt& a, const Receipt& b) { return a == b; }

ProviderError missing_receipt_error() {
    return make_error(ProviderErrorKind::recovery_required, std::string(MISSING_RECEIPT_MESSAGE), std::nullopt);
}

}  // namespace vss::core::software
