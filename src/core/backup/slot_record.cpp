/*
 * Turns the completion record of a backup slot into canonical JSON and back, and opens a slot for
 * restoring on the strength of it. Writing encodes the record in memory, checks its texts, and
 * then replaces the slot's file durably. Reading goes through fixed stages: load the bytes, parse
 * them with repeated names refused, decode member by member, then check the schema pairing and the
 * recorded paths. Opening a slot adds what the record alone cannot show, namely that it names this
 * slot and that a native payload matches its inventory. Every stage stops at its first failure.
 */
#include "core/backup/slot_record.hpp"

#include "core/backup/backup_pool.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/state/durable_relative_path.hpp"
#include "core/state/record_fields.hpp"
#include "core/state/slot_name.hpp"
#include "core/state/state_file.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

// Nothing here sets the schema while writing: the encoder stores schema_version as the caller gave
// it. A caller that fills native_snapshot must also set 2, since the field defaults to 1 and the
// reader refuses a mismatched pair.
constexpr std::uint32_t SCHEMA_WITHOUT_SNAPSHOT = 1;
constexpr std::uint32_t SCHEMA_WITH_SNAPSHOT = 2;

std::unexpected<ProviderError> integrity(std::string message) {
    return fail(ProviderErrorKind::integrity_mismatch, std::move(message));
}

// Keeps the key in the object with a null value when there is no text, so the member is written
// either way.
json::Value nullable(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// --- decoding. Every member is looked up by name; the record's reader has refused
// repeated names at every level, so the first of a name is the only one.

Result<SnapshotBaseRoot> decode_base_root(const json::Value& snapshot) {
    const json::Value* value = snapshot.find("base_root");
    // Only a missing member defaults to target. An explicit null is not a string, so it falls
    // through to the failure below, unlike the optional members that accept null.
    if (value == nullptr) return SnapshotBaseRoot::target;
    // The spellings come from the same function that names the enumerators. A new base root must
    // be added to this list, or records that carry it are refused.
    for (SnapshotBaseRoot base : {SnapshotBaseRoot::target, SnapshotBaseRoot::parent}) {
        if (value->is_string() && *value->as_string() == snapshot_base_root_name(base)) return base;
    }
    return record_decoding_failure("invalid value for `base_root`: expected \"target\" or \"parent\"");
}

Result<NativeSnapshot::Member> decode_snapshot_member(const json::Value& value) {
    VSS_TRY_VOID(require_record_object(value));
    NativeSnapshot::Member member;
    VSS_TRY(member.permissions, u32_member(value, "permissions"));
    VSS_TRY(member.digest, optional_text_member(value, "digest"));
    return member;
}

Result<NativeSnapshot> decode_native_snapshot(const json::Value& value) {
    VSS_TRY_VOID(require_record_object(value));
    NativeSnapshot snapshot;
    VSS_TRY(snapshot.base_root, decode_base_root(value));
    VSS_TRY(snapshot.roots, text_list_member(value, "roots"));
    VSS_TRY(snapshot.excluded, text_list_member(value, "excluded"));
    const json::Value* entries = value.find("entries");
    if (entries == nullptr) return record_decoding_failure("missing field `entries`");
    const json::Object* members = entries->as_object();
    if (members == nullptr) return record_decoding_failure("invalid type for `entries`: expected an object");
    for (const json::Member& entry : *members) {
        // The path used as key is not checked at this point; check_slot_record validates it once
        // the whole record has decoded.
        VSS_TRY(snapshot.entries[entry.key], decode_snapshot_member(entry.value));
    }
    return snapshot;
}

// An optional member that holds a whole nested record: missing or null is none.
template <class T, class Decode>
Result<std::optional<T>> optional_record_member(const json::Value& object, std::string_view key, Decode decode) {
    const json::Value* value = present_member(object, key);
    if (value == nullptr) return std::optional<T>();
    // A value that is present but does not decode fails the whole record; it is never turned into
    // none.
    VSS_TRY(T decoded, decode(*value));
    return std::optional<T>(std::move(decoded));
}

// {path: [member name, ...], ...}
Result<std::map<std::string, std::vector<std::string>>> decode_written_fields(const json::Value& value) {
    VSS_TRY_VOID(require_record_object(value));
    std::map<std::string, std::vector<std::string>> ledger;
    for (const json::Member& entry : *value.as_object()) {
        VSS_TRY(ledger[entry.key], text_list_member(value, entry.key));
    }
    return ledger;
}

// The recorded path lists are moved out of `value`: a record of thousands of paths is
// read for its decoded form alone.
Result<SlotRecord> decode_slot_record(json::Value& value) {
    VSS_TRY_VOID(require_record_object(value));
    SlotRecord record;
    VSS_TRY(record.schema_version, u32_member(value, "schema_version"));
    VSS_TRY(record.backup_ref, text_member(value, "backup_ref"));
    // Checked during decoding, so a bad slot name is reported as a record that does not parse.
    // Only the text of the name failure is kept, not its kind.
    if (auto named = validate_slot_name(record.backup_ref); !named) {
        return record_decoding_failure(provider_error_to_string(std::move(named).error()));
    }
    VSS_TRY(record.operation, text_member(value, "operation"));
    VSS_TRY(record.operation_id, text_member(value, "operation_id"));
    VSS_TRY(record.target_identity_digest, text_member(value, "target_identity_digest"));
    VSS_TRY(record.setup_id, optional_text_member(value, "setup_id"));
    VSS_TRY(record.setup_definition_digest, optional_text_member(value, "setup_definition_digest"));
    VSS_TRY(record.native_snapshot,
            optional_record_member<NativeSnapshot>(value, "native_snapshot", decode_native_snapshot));
    VSS_TRY(record.previous_written_paths, take_optional_text_list_member(value, "previous_written_paths"));
    VSS_TRY(record.previous_provider_state,
            optional_record_member<ProviderState>(value, "previous_provider_state", provider_state_from_json));
    // The extra parentheses keep the comma inside the map's template arguments from splitting the
    // macro's argument list.
    VSS_TRY(record.written_fields, (optional_record_member<std::map<std::string, std::vector<std::string>>>(
                                       value, "written_fields", decode_written_fields)));
    VSS_TRY(record.created_paths, take_optional_text_list_member(value, "created_paths"));
    return record;
}

// The checks after decoding, in order: the schema pairs with the snapshot, then every
// recorded name.
Result<void> check_slot_record(const SlotRecord& record) {
    // The expected schema is derived from the snapshot's presence. With schema 2 and
    // native_snapshot null, paired is 1 and the record is refused; schema 3 matches neither value
    // and is refused in both cases.
    const std::uint32_t paired = record.native_snapshot ? SCHEMA_WITH_SNAPSHOT : SCHEMA_WITHOUT_SNAPSHOT;
    if (record.schema_version != paired) {
        return fail(ProviderErrorKind::state_unavailable, "backup schema " + std::to_string(record.schema_version) +
                                                              " does not match a supported recovery record");
    }
    if (record.previous_written_paths) {
        for (const std::string& path : *record.previous_written_paths) VSS_TRY_VOID(validate_durable_relative_path(path));
    }
    if (record.previous_provider_state) VSS_TRY_VOID(validate_provider_state_paths(*record.previous_provider_state));
    if (record.native_snapshot) {
        const NativeSnapshot& snapshot = *record.native_snapshot;
        for (const std::string& root : snapshot.roots) VSS_TRY_VOID(validate_durable_relative_path(root));
        for (const std::string& excluded : snapshot.excluded) VSS_TRY_VOID(validate_durable_relative_path(excluded));
        for (const auto& [path, member] : snapshot.entries) VSS_TRY_VOID(validate_durable_relative_path(path));
    }
    // Undoing an interrupted apply removes these paths, so a name that breaks the rule must stop
    // the read before the record reaches a caller.
    if (record.created_paths) {
        for (const std::string& path : *record.created_paths) VSS_TRY_VOID(validate_durable_relative_path(path));
    }
    return {};
}

}  // namespace

Result<json::Value> slot_record_to_json(const SlotRecord& record) {
    auto unencodable = [](const ProviderError& error) {
        return fail(ProviderErrorKind::state_unavailable, "cannot encode the backup record", error.display());
    };
    json::Value object = json::Value::object();
    object.insert("schema_version", record.schema_version);
    object.insert("backup_ref", record.backup_ref);
    object.insert("operation", record.operation);
    object.insert("operation_id", record.operation_id);
    object.insert("target_identity_digest", record.target_identity_digest);
    object.insert("setup_id", nullable(record.setup_id));
    object.insert("setup_definition_digest", nullable(record.setup_definition_digest));
    // From here on an absent member is left out instead of written as null. The decoder reads both
    // forms as none.
    if (record.native_snapshot) object.insert("native_snapshot", native_snapshot_to_json(*record.native_snapshot));
    if (record.previous_written_paths) {
        object.insert("previous_written_paths", json::string_array(*record.previous_written_paths));
    }
    if (record.previous_provider_state) {
        auto state = provider_state_to_json(*record.previous_provider_state);
        if (!state) return unencodable(state.error());
        object.insert("previous_provider_state", std::move(*state));
    }
    // An empty ledger is still written, as {}, and reads back as present and empty. That differs
    // from no ledger at all, which means the capture did not save one.
    if (record.written_fields) {
        json::Value ledger = json::Value::object();
        for (const auto& [path, names] : *record.written_fields) ledger.insert(path, json::string_array(names));
        object.insert("written_fields", std::move(ledger));
    }
    if (record.created_paths) object.insert("created_paths", json::string_array(*record.created_paths));
    // A text that is not UTF-8 would give a record that no reader takes back, and that
    // would fail every listing of the pool.
    if (auto texts = require_utf8_texts(object); !texts) return unencodable(texts.error());
    return object;
}

Result<SlotRecord> write_backup_record(const std::string& slot_dir, SlotRecord record) {
    // Encoding finishes before the disk is touched, so a record that cannot be encoded leaves the
    // slot's file as it was. The caller must have set backup_ref to the name of slot_dir, because
    // opening the slot compares the two.
    VSS_TRY(json::Value object, slot_record_to_json(record));
    VSS_TRY(std::string bytes, json::to_canonical(object));
    VSS_TRY_VOID(replace_file_durably(join_path(slot_dir, SLOT_RECORD_FILE_NAME), bytes));
    return record;
}

Result<std::optional<SlotRecord>> read_backup_record(const std::string& slot_dir) {
    const std::string path = join_path(slot_dir, SLOT_RECORD_FILE_NAME);
    auto bytes = read_state_file(path);
    if (!bytes) {
        // Absence is an ordinary answer, an incomplete slot, and is kept apart from a file that
        // exists but cannot be read.
        if (bytes.error().reason == StateFileError::Reason::absent) return std::optional<SlotRecord>();
        std::string reason = std::move(bytes.error().text);
        return fail(ProviderErrorKind::state_unavailable, "cannot read " + path + ": " + reason, reason);
    }
    auto unparsed = [&](std::string source) {
        return fail(ProviderErrorKind::state_unavailable, path + " does not parse as a backup record", std::move(source));
    };
    json::ReadOptions options;
    options.duplicates = json::Duplicates::refuse;
    auto value = json::parse(*bytes, options);
    if (!value) return unparsed(std::move(value.error().message));
    // Decoding moves the long path lists out of the parsed value, so it must not be used after
    // this call.
    auto record = decode_slot_record(*value);
    if (!record) return unparsed(std::move(record.error().message));
    // These failures are returned as they are, not wrapped as parse failures, so a caller can
    // still tell an integrity mismatch from unreadable JSON.
    VSS_TRY_VOID(check_slot_record(*record));
    return std::optional<SlotRecord>(std::move(*record));
}

Result<OpenedBackupSlot> open_backup_slot_record(const std::string& pool_dir, const std::string& backup_ref) {
    const std::string slot_dir = join_path(pool_dir, backup_ref);
    std::string payload = join_path(slot_dir, SLOT_PAYLOAD_DIR_NAME);
    // Looking first gives a slot without a record a message that names the backup. The check after
    // the read covers a file that disappears between the two steps.
    if (!sys::stat(join_path(slot_dir, SLOT_RECORD_FILE_NAME))) {
        return integrity("backup " + backup_ref + " is absent or incomplete");
    }
    VSS_TRY(std::optional<SlotRecord> record, read_backup_record(slot_dir));
    if (!record) return integrity("backup completion record is absent");
    // Catches a slot directory that was renamed or copied: a directory "b" holding a record for
    // "a" is refused.
    if (record->backup_ref != backup_ref) return integrity("backup reference does not match its slot");
    // A record without a snapshot has no inventory to compare with, so its payload path is
    // returned without looking at the directory.
    if (record->native_snapshot) VSS_TRY_VOID(verify_native_snapshot(*record->native_snapshot, payload));
    return OpenedBackupSlot{std::move(payload), std::move(*record)};
}

Result<std::string> open_backup_slot(const std::string& pool_dir, const std::string& backup_ref) {
    VSS_TRY(OpenedBackupSlot slot, open_backup_slot_record(pool_dir, backup_ref));
    // A member of a local is not moved implicitly on return, so the move is spelled out to avoid
    // copying the string.
    return std::move(slot.payload);
}

}  // namespace vss::core
