#pragma once
// The removal record: the journal of one version being taken out of a prefix, stored under
// (removal, command). It is written before anything is moved and rewritten at every phase
// change, which only moves forward:
//
//   prepared     nothing moved yet (or the tree was renamed just before a crash)
//   quarantined  the version tree sits under the quarantine name
//   cleaned      the tree and the recorded exposure are gone; the receipt may remain
//
// and deleted when the removal completes (with the operation's outcome when one owns it).
// The payload is compact JSON, members in the order of the struct. Every failure of
// encoding or decoding is the software inconsistency error without source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/json/record_reader.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/identity.hpp"
#include "core/software/operation_reference.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

inline constexpr std::uint32_t REMOVAL_SCHEMA_VERSION = 2;
inline constexpr std::string_view REMOVAL_QUARANTINE_PREFIX = ".removing-";

enum class RemovalPhase : std::uint8_t { prepared = 0, quarantined = 1, cleaned = 2 };

// "prepared", "quarantined", "cleaned".
std::string_view removal_phase_name(RemovalPhase phase);

// One exposure file as it was when the removal began; unlike a Snapshot entry it always
// carries a stamp.
struct RemovalEntry {
    std::string name;
    Stamp stamp;

    friend bool operator==(const RemovalEntry&, const RemovalEntry&) = default;
};

struct RemovalSnapshot {
    Identity root_identity;
    Identity bin_identity;
    std::vector<RemovalEntry> entries;  // command, ".<command>.version", ".<command>.manifest.json"

    friend bool operator==(const RemovalSnapshot&, const RemovalSnapshot&) = default;
};

struct SoftwareRemovalRecord {
    std::uint32_t schema_version = REMOVAL_SCHEMA_VERSION;
    std::string command;
    std::string version;
    std::string quarantine;  // ".removing-<command>-<token>" directly below the prefix
    Identity root_identity;
    Receipt receipt;  // as read when the removal began
    std::optional<RemovalSnapshot> exposure;  // only when bin exposed the removed version
    RemovalPhase phase = RemovalPhase::prepared;
    std::optional<OperationReference> operation;

    friend bool operator==(const SoftwareRemovalRecord&, const SoftwareRemovalRecord&) = default;
};

SoftwareRecordKey removal_record_key(std::string_view command);

std::string encode_software_removal(const SoftwareRemovalRecord& record);

json::Decoded<void> decode_into(const json::Value& value, RemovalPhase& out);
json::Decoded<void> decode_into(const json::Value& value, RemovalEntry& out);
json::Decoded<void> decode_into(const json::Value& value, RemovalSnapshot& out);
json::Decoded<void> decode_into(const json::Value& value, SoftwareRemovalRecord& out);

// Strict: an object with the record's members (exposure and operation may be missing) or
// an array of them in order (the ninth, operation, may be missing); nothing after it but
// white space.
Result<SoftwareRemovalRecord> decode_software_removal(std::string_view bytes);

// Schema versions, command, names and quarantine name of a stored record, for the
// requested command. The prefix and receipt checks need the prefix (software_removal.hpp).
Result<void> check_removal_record(const SoftwareRemovalRecord& record, std::string_view command);

// Two receipts describe the same installed tree: every member equal, the entries element
// by element.
bool same_receipt(const Receipt& a, const Receipt& b);

// A version tree that has no receipt is never removed.
inline constexpr std::string_view MISSING_RECEIPT_MESSAGE =
    "software version has no installation receipt; reinstall its exact artifact to adopt unchanged legacy bytes";
ProviderError missing_receipt_error();

}  // namespace vss::core::software
