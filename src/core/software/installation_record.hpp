#pragma once
// The installation record: the one durable description of an installation of a command
// in progress, stored under (installation, command) in the prefix's records store. It is
// written before the stage directory exists and rewritten at every phase change:
//
//   write 1  preparing   names, identities and the bin snapshot fixed, no stage yet
//   write 2  extracting  the stage exists and is flushed (stage_identity set)
//   write 3  extracting  extraction finished, the artifact closed (files set)
//   write 4  promoting   the stage is sealed (sealed_digest set), before any rename
//   write 5  promoted    the stage is the version tree, the prefix flushed
//
// and ended by completion (the row deleted, or the operation completed with it). A record
// still present when a request starts is an interrupted installation, resumed or undone
// before anything else (pending_installation.hpp, installation_recovery.hpp).
//
// The payload is compact JSON with every key always written, in the order of the struct.
// Every failure of encoding, decoding or checking is the software inconsistency error.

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
#include "core/software/software_records.hpp"
#include "core/software/tree_entry.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

inline constexpr std::uint32_t INSTALLATION_SCHEMA_VERSION = 5;
inline constexpr std::uint64_t MAX_EXTRACTED_FILES = 65536;
inline constexpr std::string_view STAGE_PREFIX = ".incoming-";
inline constexpr std::string_view QUARANTINE_PREFIX = ".replaced-";

enum class InstallationPhase : std::uint8_t { preparing = 0, extracting = 1, promoting = 2, promoted = 3 };

// "preparing", "extracting", "promoting", "promoted".
std::string_view installation_phase_name(InstallationPhase phase);

struct SoftwareInstallationRecord {
    std::uint32_t schema_version = INSTALLATION_SCHEMA_VERSION;
    std::string command;
    std::string version;
    std::string member;      // the executable's path inside the version tree
    std::string stage;       // ".incoming-<command>-<token>"
    std::string quarantine;  // ".replaced-<command>-<token>"
    Identity root_identity;
    std::optional<Identity> stage_identity;
    std::optional<Identity> previous_identity;  // the version tree found before, if any
    std::optional<std::string> previous_digest;
    std::optional<std::vector<Entry>> previous_entries;
    bool legacy = false;  // that tree had no receipt
    std::string artifact_sha256;
    std::optional<std::string> sealed_digest;
    InstallationPhase phase = InstallationPhase::preparing;
    Snapshot launch;  // bin as the installation found it
    std::optional<OperationReference> operation;
    std::optional<std::uint64_t> files;

    friend bool operator==(const SoftwareInstallationRecord&, const SoftwareInstallationRecord&) = default;
};

// The record of an installation together with where it lives. Dropping it closes the
// prefix descriptor.
struct InstallationState {
    SoftwareInstallationRecord record;
    std::string prefix_path;
    SoftwareRecordKey key;
    sys::UniqueFd prefix;
    // The stage digest this run measured right after it extracted (never recorded): the
    // seal must find the stage still so.
    std::optional<std::string> extracted_digest;
};

SoftwareRecordKey installation_record_key(std::string_view command);

std::string encode_installation_record(const SoftwareInstallationRecord& record);
json::Decoded<void> decode_into(const json::Value& value, InstallationPhase& out);
json::Decoded<void> decode_into(const json::Value& value, SoftwareInstallationRecord& out);
// Strict: an object (keys in any order) or an array of all 18 values; nothing after it
// but white space.
Result<SoftwareInstallationRecord> decode_software_payload(std::string_view bytes);

// The rules a stored record must keep that need nothing but the record and the requested
// command: schema and files, phase and stage identity, names, digests and the predecessor
// fields (their entries must reproduce their digest), and the operation reference.
Result<void> check_installation_record(const SoftwareInstallationRecord& record, std::string_view command);

// Re-checks the prefix against the record, then upserts the payload.
Result<void> write_installation_record(InstallationState& state);

// Sets `files` (1 to 65,536) in phase extracting; the record is written by the caller's
// next write: the installation's seal follows the extraction with nothing on disk changed
// in between, so its write records the count too.
Result<void> note_extraction_count(InstallationState& state, std::uint64_t files);

// The recorded stage identity; its absence is the inconsistency error.
Result<Identity> recorded_stage_identity(const SoftwareInstallationRecord& record);

}  // namespace vss::core::software
