/*
 * Encodes, stores, reads back and removes the one journal file of a state directory. Publishing
 * and rewriting both pass through write_in_phase, which sets the phase itself and replaces the
 * whole file, so the phase a caller hands in has no effect. Reading goes from bytes to parsed JSON
 * to fields, then checks the schema version and the slot name; what it cannot use becomes a
 * failure, not "no journal". Nothing is kept in memory between calls: the file is the only shared
 * state, and of the writers only publish_journal looks for an existing one first.
 */
#include "core/state/journal.hpp"

#include <array>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/state/record_fields.hpp"
#include "core/state/slot_name.hpp"
#include "core/state/state_file.hpp"
#include "core/sys/sys.hpp"
#include "core/text/shell_word.hpp"

namespace vss::core {

namespace {

// Indexed by the numeric value of JournalPhase. journal_phase_name casts a phase to an index and
// phase_from_name casts an index back, so the order here must follow the enumerators.
constexpr std::array<std::string_view, 2> PHASE_NAMES = {"prepared", "committed"};

std::optional<JournalPhase> phase_from_name(std::string_view name) {
    for (std::size_t i = 0; i < PHASE_NAMES.size(); ++i) {
        if (PHASE_NAMES[i] == name) return static_cast<JournalPhase>(i);
    }
    return std::nullopt;
}

// "prepared" or "committed", or an object whose one member bears one of these names
// with the value null: the form a phase without data takes in some writers.
Result<JournalPhase> decode_phase(const json::Value& object) {
    const json::Value* value = object.find("phase");
    if (value == nullptr) return record_decoding_failure("missing field `phase`");
    const std::string* name = value->as_string();
    // {"committed":null} yields the name "committed". An object with two members, or with a value
    // other than null, yields no name and is refused below.
    if (const json::Object* members = value->as_object(); members && members->size() == 1 && members->front().value.is_null()) {
        name = &members->front().key;
    }
    auto phase = name ? phase_from_name(*name) : std::nullopt;
    if (!phase) return record_decoding_failure("invalid value for `phase`: expected `prepared` or `committed`");
    return *phase;
}

// Stops at the first member that fails to decode. The schema version is only read here and
// compared later by read_journal, so a journal of version 2 with these same members gets the
// schema message, while one whose required members differ gets the "does not parse" message.
Result<Journal> decode_journal(const json::Value& value) {
    VSS_TRY_VOID(require_record_object(value));
    Journal journal;
    VSS_TRY(journal.schema_version, u32_member(value, "schema_version"));
    VSS_TRY(journal.phase, decode_phase(value));
    VSS_TRY(journal.operation_id, text_member(value, "operation_id"));
    VSS_TRY(journal.operation, text_member(value, "operation"));
    VSS_TRY(journal.plan_digest, text_member(value, "plan_digest"));
    VSS_TRY(journal.target_precondition_digest, text_member(value, "target_precondition_digest"));
    VSS_TRY(journal.backup_ref, optional_text_member(value, "backup_ref"));
    VSS_TRY(journal.target_scope, optional_text_member(value, "target_scope"));
    return journal;
}

std::string journal_path(const std::string& state_dir) { return join_path(state_dir, JOURNAL_FILE_NAME); }

// A journal that names no change this build can settle: only the user can, by moving it
// aside and, where that change was cut short, laying the target back from the slot it
// captured first, which is the newest one.
std::string unsettled_journal_way_out(const std::string& state_dir) {
    // The state directory lies directly in the target, so its parent is the path the restore
    // command needs. Should there be no parent, the directory itself is named, so that the advice
    // still carries a path.
    const std::string target = parent_path(state_dir).value_or(state_dir);
    return "move it aside, then, if the change it recorded was cut short, lay the target back from its newest "
           "backup (" + std::string(harness_descriptor().program_name) + " restore --target " + shell_word(target) +
           "), and run the request again";
}

// The journal is taken by value so that the copy handed back bears the phase just written. When
// the write fails the caller gets the error and no journal, and so cannot carry on with a phase
// that never reached the file.
Result<Journal> write_in_phase(Journal journal, JournalPhase phase, const std::string& state_dir) {
    journal.phase = phase;
    VSS_TRY_VOID(write_journal(journal, state_dir));
    return journal;
}

std::unexpected<ProviderError> recovery_required(std::string message, std::optional<std::string> source = std::nullopt) {
    return fail(ProviderErrorKind::recovery_required, std::move(message), std::move(source));
}

}  // namespace

std::string_view journal_phase_name(JournalPhase phase) { return PHASE_NAMES[static_cast<std::size_t>(phase)]; }

Result<json::Value> encode_journal(const Journal& journal) {
    json::Value out = json::make_object({
        {"schema_version", journal.schema_version},
        {"phase", journal_phase_name(journal.phase)},
        {"operation_id", journal.operation_id},
        {"operation", journal.operation},
        {"plan_digest", journal.plan_digest},
        {"target_precondition_digest", journal.target_precondition_digest},
        {"backup_ref", journal.backup_ref ? json::Value(*journal.backup_ref) : json::Value(nullptr)},
    });
    if (journal.target_scope) out.insert("target_scope", *journal.target_scope);
    // Run over the finished object, so that one check covers each text inserted above, the
    // optional ones included.
    VSS_TRY_VOID(require_utf8_texts(out));
    return out;
}

Result<std::string> encode_canonical_json_bytes(const json::Value& value) { return json::to_canonical(value); }

ProviderError map_journal_encoding_error(ProviderError) {
    return make_error(ProviderErrorKind::recovery_required,
                      "forward configuration request, content or physical target changed; recovery requires the "
                      "original request");
}

Result<void> write_journal(const Journal& journal, const std::string& state_dir) {
    auto object = encode_journal(journal);
    if (!object) return fail(ProviderErrorKind::state_unavailable, "cannot encode the journal", object.error().display());
    // The bytes are complete before the file is touched, so a failure to encode leaves the
    // published journal as it was.
    VSS_TRY(std::string bytes, encode_canonical_json_bytes(*object));
    return replace_file_durably(journal_path(state_dir), bytes);
}

Result<Journal> publish_journal(const std::string& state_dir, Journal journal) {
    // This look and the write below are two separate steps. The target lock must be held across
    // both, or two callers could each find nothing and the second would replace the journal of the
    // first.
    if (sys::stat(journal_path(state_dir))) {
        return recovery_required("a journal is already published; only recovery may resolve it");
    }
    return write_in_phase(std::move(journal), JournalPhase::prepared, state_dir);
}

Result<Journal> rewrite_journal(Journal journal, const std::string& state_dir) {
    return write_in_phase(std::move(journal), JournalPhase::committed, state_dir);
}

Result<std::optional<Journal>> read_journal(const std::string& state_dir) {
    const std::string path = journal_path(state_dir);
    auto bytes = read_state_file(path);
    if (!bytes) {
        // Only a file known to be absent means that no operation is in flight. The other read
        // failures stay failures, so that a caller does not start a new change over a journal it
        // could not see.
        if (bytes.error().reason == StateFileError::Reason::absent) return std::optional<Journal>{};
        // A state directory this account may not search hides whether there is a journal
        // at all: that is said, not a journal that exists.
        if (auto seen = sys::lstat(path); !seen && seen.error().err == EACCES) {
            return std::unexpected(make_error(ProviderErrorKind::state_unavailable,
                                              "cannot tell whether a journal exists at " + path +
                                                  ": this account may not search " + state_dir + " (" +
                                                  seen.error().text() + "); ask as its owner, or with sudo"));
        }
        std::string reason = std::move(bytes.error().text);
        return recovery_required("a journal exists at " + path + " but cannot be read: " + reason, reason);
    }
    json::ReadOptions options;
    // A journal that gives "phase" twice, once "prepared" and once "committed", does not say how
    // far its change came, so it is refused instead of letting one of the two win.
    options.duplicates = json::Duplicates::refuse;
    auto value = json::parse(*bytes, options);
    // Built ahead of both checks because a parser failure and a decoder failure share this message
    // and differ only in their source.
    const std::string unparsed = "a journal exists at " + path + " but does not parse; " + unsettled_journal_way_out(state_dir);
    if (!value) return recovery_required(unparsed, value.error().message);
    auto journal = decode_journal(*value);
    if (!journal) return recovery_required(unparsed, journal.error().message);

    if (journal->schema_version != JOURNAL_SCHEMA_VERSION) {
        return recovery_required("journal schema " + std::to_string(journal->schema_version) + " is not the " +
                                 std::to_string(JOURNAL_SCHEMA_VERSION) + " this build writes");
    }
    // Checked before the journal is handed out, since the reference names the slot to lay back. A
    // missing or null reference passes: a journal may have none.
    if (journal->backup_ref && !is_slot_name(*journal->backup_ref)) {
        return recovery_required("journal backup reference " + *journal->backup_ref + " is not valid; the journal at " +
                                 path + " names no slot to lay back: " + unsettled_journal_way_out(state_dir));
    }
    return std::optional<Journal>(std::move(*journal));
}

Result<void> clear_journal(const std::string& state_dir) {
    const std::string path = journal_path(state_dir);
    if (auto removed = remove_file_if_present(path); !removed) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot clear " + path, removed.error()));
    }
    return {};
}

}  // namespace vss::core
