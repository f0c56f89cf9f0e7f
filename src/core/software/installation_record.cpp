/*
 * Turns an installation's record into compact JSON and back, and checks that a decoded record is
 * consistent for the requested command. Decoding settles only shape and types;
 * check_installation_record then judges how the fields agree, so a stored row needs both, in that
 * order. For writing, callers change state.record in memory, and write_installation_record checks
 * the prefix again and upserts the whole payload under state.key. The phase travels as a name, not
 * a number, through PHASE_NAMES in both directions.
 */
#include "core/software/installation_record.hpp"

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "core/software/entry_record.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software {

namespace {

using Record = SoftwareInstallationRecord;

// Decoding table, in the order encode_installation_record writes the keys. A record given as an
// array has no keys to go by, so this order and the encoder's must change together. The fields
// marked optional are the std::optional members of the struct.
constexpr std::array<json::Field<Record>, 18> RECORD_FIELDS = {
    json::field<&Record::schema_version>("schema_version"),
    json::field<&Record::command>("command"),
    json::field<&Record::version>("version"),
    json::field<&Record::member>("member"),
    json::field<&Record::stage>("stage"),
    json::field<&Record::quarantine>("quarantine"),
    json::field<&Record::root_identity>("root_identity"),
    json::field<&Record::stage_identity>("stage_identity", json::Presence::optional),
    json::field<&Record::previous_identity>("previous_identity", json::Presence::optional),
    json::field<&Record::previous_digest>("previous_digest", json::Presence::optional),
    json::field<&Record::previous_entries>("previous_entries", json::Presence::optional),
    json::field<&Record::legacy>("legacy"),
    json::field<&Record::artifact_sha256>("artifact_sha256"),
    json::field<&Record::sealed_digest>("sealed_digest", json::Presence::optional),
    json::field<&Record::phase>("phase"),
    json::field<&Record::launch>("launch"),
    json::field<&Record::operation>("operation", json::Presence::optional),
    json::field<&Record::files>("files", json::Presence::optional),
};

// Indexed by the numeric value of InstallationPhase, so the order must follow the enum: promoting
// is 2 and PHASE_NAMES[2] is "promoting". The names are stored in records; renaming one makes rows
// already written undecodable.
constexpr std::array<std::string_view, 4> PHASE_NAMES = {"preparing", "extracting", "promoting", "promoted"};

json::Value optional_identity(const std::optional<Identity>& identity) {
    return identity ? identity_value(*identity) : json::Value();
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// True for lead, command, a hyphen and at least one more character. With lead ".incoming-" (10)
// and command "git" (3) the name must be longer than 14 and have '-' at index 13:
// ".incoming-git-a" passes, ".incoming-git-" does not. The length test comes first, which keeps
// that index in range.
bool starts_with_name(std::string_view name, std::string_view lead, std::string_view command) {
    return name.size() > lead.size() + command.size() + 1 && name.substr(0, lead.size()) == lead &&
           name.substr(lead.size(), command.size()) == command && name[lead.size() + command.size()] == '-';
}

}  // namespace

std::string_view installation_phase_name(InstallationPhase phase) {
    return PHASE_NAMES[static_cast<std::size_t>(phase)];
}

SoftwareRecordKey installation_record_key(std::string_view command) {
    return SoftwareRecordKey{SoftwareRecordKind::installation, std::string(command), ""};
}

std::string encode_installation_record(const Record& record) {
    json::Value value = json::make_object({
        {"schema_version", record.schema_version},
        {"command", record.command},
        {"version", record.version},
        {"member", record.member},
        {"stage", record.stage},
        {"quarantine", record.quarantine},
        {"root_identity", identity_value(record.root_identity)},
        {"stage_identity", optional_identity(record.stage_identity)},
        {"previous_identity", optional_identity(record.previous_identity)},
        {"previous_digest", optional_text(record.previous_digest)},
        {"previous_entries", record.previous_entries ? entries_value(*record.previous_entries) : json::Value()},
        {"legacy", record.legacy},
        {"artifact_sha256", record.artifact_sha256},
        {"sealed_digest", optional_text(record.sealed_digest)},
        {"phase", installation_phase_name(record.phase)},
        {"launch", snapshot_value(record.launch)},
    });
    // Added after the object is built so that operation and then files come last, as in
    // RECORD_FIELDS.
    add_operation_member(value, record.operation);
    value.insert("files", record.files ? json::Value(*record.files) : json::Value());
    return json::to_compact(value);
}

json::Decoded<void> decode_into(const json::Value& value, InstallationPhase& out) {
    const std::string* name = value.as_string();
    if (name == nullptr) return json::invalid_type(value, "an installation phase");
    for (std::size_t i = 0; i < PHASE_NAMES.size(); ++i) {
        if (*name == PHASE_NAMES[i]) {
            out = static_cast<InstallationPhase>(i);
            return {};
        }
    }
    return std::unexpected("unknown variant `" + *name + "`");
}

json::Decoded<void> decode_into(const json::Value& value, Record& out) {
    return json::read_record_into(value, "SoftwareInstallationRecord", RECORD_FIELDS, out);
}

Result<Record> decode_software_payload(std::string_view bytes) {
    auto record = json::decode_record_text<Record>(bytes);
    if (!record) return software_inconsistency_into();
    return std::move(*record);
}

// The lambda gathers the tests that give a plain yes or no; the two that call fallible functions
// come after it, so that their own errors can be passed on.
Result<void> check_installation_record(const Record& record, std::string_view command) {
    const bool ok = [&] {
        if (record.schema_version != 4 && record.schema_version != 5) return false;
        if (record.schema_version == 4 && (record.operation || record.files)) return false;
        if (record.files && (*record.files < 1 || *record.files > MAX_EXTRACTED_FILES)) return false;
        // A record with an operation must carry its file count once past extracting, since the
        // count can be set only in that phase. Without an operation, a missing count is accepted
        // in any phase.
        if (!record.files && record.operation && record.phase != InstallationPhase::preparing &&
            record.phase != InstallationPhase::extracting) {
            return false;
        }
        // Tests both directions at once: preparing must have no stage identity, and every later
        // phase must have one.
        if (record.stage_identity.has_value() != (record.phase != InstallationPhase::preparing)) return false;
        if (record.command != command) return false;
        if (!is_digest_text(record.artifact_sha256)) return false;
        // The predecessor's identity, digest and entries are present together or absent together;
        // legacy describes that tree, so it needs one.
        const bool previous = record.previous_identity.has_value();
        if (record.previous_digest.has_value() != previous || record.previous_entries.has_value() != previous) {
            return false;
        }
        if (record.previous_digest && !is_digest_text(*record.previous_digest)) return false;
        if (!previous && record.legacy) return false;
        if (!is_plain_name(record.version) || !is_plain_name(record.stage) || !is_plain_name(record.quarantine)) {
            return false;
        }
        if (!starts_with_name(record.stage, STAGE_PREFIX, command) ||
            !starts_with_name(record.quarantine, QUARANTINE_PREFIX, command)) {
            return false;
        }
        return is_plain_relative_path(record.member);
    }();
    if (!ok) return software_inconsistency_into();
    if (record.previous_entries) {
        // previous_digest is dereferenced below without a test because the lambda has already
        // refused entries that come without it.
        VSS_TRY(std::string digest, stage_tree_digest(*record.previous_entries));
        if (digest != *record.previous_digest) return software_inconsistency_into();
    }
    if (record.operation) VSS_TRY_VOID(check_operation_reference(*record.operation));
    return {};
}

Result<void> write_installation_record(InstallationState& state) {
    // Comes before the upsert so that a prefix that fails the check gets no write and the stored
    // row keeps its earlier contents.
    VSS_TRY_VOID(reopen_prefix_checked(state.prefix_path, state.record.root_identity, state.prefix.get(),
                                       state.record.operation));
    return put_software_record(state.prefix.get(), state.key, encode_installation_record(state.record));
}

Result<void> note_extraction_count(InstallationState& state, std::uint64_t files) {
    if (state.record.phase != InstallationPhase::extracting || files < 1 || files > MAX_EXTRACTED_FILES) {
        return software_inconsistency_into();
    }
    state.record.files = files;
    return {};
}

Result<Identity> recorded_stage_identity(const Record& record) {
    if (!record.stage_identity) return software_inconsistency_into();
    return *record.stage_identity;
}

}  // namespace vss::core::software
