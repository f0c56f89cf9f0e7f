#pragma once
// The operation journal: `journal.json` in a target's state directory says which
// operation is in flight and how far it has come. While one is published nothing new may
// be planned or applied (see recovery_gate.hpp); only recovery clears it.
//
// Calling sequence of one apply, under the target lock:
//   publish_journal   (refused while a journal.json exists; written in phase "prepared")
//   ... the target writes and the provider state ...
//   rewrite_journal   (phase "committed"; replaces the published file)
// The target writes are made durable in batches (write_batch.hpp), not one by one: the
// caller writes "committed" only once every batch has been committed and the provider
// state written, so a failed flush leaves the journal "prepared" and recovery puts the
// target back.
//   clear_journal     (removes it; nothing was in flight)
// The file is only ever replaced whole by a durable rename, so a failed write leaves the
// previous journal (or its absence) as it was. A journal that cannot be read or parsed
// is never removed or repaired here. These functions take no lock of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"

namespace vss::core {

inline constexpr std::string_view JOURNAL_FILE_NAME = "journal.json";
inline constexpr std::uint32_t JOURNAL_SCHEMA_VERSION = 1;

enum class JournalPhase : std::uint8_t {
    prepared = 0,   // published before the first target write; the target may be partly written
    committed = 1,  // the provider state of the new setup has been written
};
// "prepared" or "committed".
std::string_view journal_phase_name(JournalPhase phase);

struct Journal {
    std::uint32_t schema_version = JOURNAL_SCHEMA_VERSION;
    JournalPhase phase = JournalPhase::prepared;
    std::string operation_id;
    std::string operation;  // wire name of the plan's operation kind
    std::string plan_digest;
    std::string target_precondition_digest;
    std::optional<std::string> backup_ref;    // the slot captured before the first write
    std::optional<std::string> target_scope;  // wire name of the plan's scope

    friend bool operator==(const Journal&, const Journal&) = default;
};

// The JSON object of a journal: schema_version, phase, operation_id, operation,
// plan_digest, target_precondition_digest, backup_ref (null when absent), then
// target_scope only when there is one. Fails (integrity_mismatch, "`key` is not valid
// UTF-8") for a text JSON cannot carry, which would never read back.
Result<json::Value> encode_journal(const Journal& journal);

// The canonical JSON text of a value, or the canonical writer's failure unchanged.
Result<std::string> encode_canonical_json_bytes(const json::Value& value);

// In place of any failure to encode a journal for a forward configuration operation:
// recovery_required, "forward configuration request, content or physical target
// changed; recovery requires the original request", no source.
ProviderError map_journal_encoding_error(ProviderError encoding_failure);

// Replaces `state_dir`/journal.json durably with the canonical JSON of the journal, with
// no check of what was there. Failures: "cannot encode the journal" (state_unavailable,
// the encoding failure as source), then the canonical writer's and the durable
// replacement's unchanged.
Result<void> write_journal(const Journal& journal, const std::string& state_dir);

// Refuses with "a journal is already published; only recovery may resolve it"
// (recovery_required) when anything is found at journal.json (links followed; a status
// that cannot be taken, a dangling link included, counts as nothing there); the file is
// then untouched. Otherwise writes the journal in phase "prepared" and returns it as
// written.
Result<Journal> publish_journal(const std::string& state_dir, Journal journal);

// Writes the journal in phase "committed" over the published one and returns it as
// written. It does not check that one was published.
Result<Journal> rewrite_journal(Journal journal, const std::string& state_dir);

// The published journal, or none when no journal.json exists. Failures, all
// recovery_required and naming the path of journal.json:
//   "a journal exists at {} but cannot be read" (the read failure as source; nothing but
//     a regular file of at most 64 MiB is read, and the open never blocks)
//   "a journal exists at {} but does not parse; <way out>" (the parser's or decoder's text
//     as source): not one JSON object, a repeated member, a required member missing, a
//     wrong type, a phase other than "prepared" or "committed" (also taken as
//     {"prepared": null}), a schema_version beyond 32 bits
//   "journal schema {} is not the 1 this build writes"
//   "journal backup reference {} is not valid; the journal at {} names no slot to lay back:
//     <way out>" (not a slot name)
// The way out, since no build can tell what such a journal recorded: "move it aside, then,
// if the change it recorded was cut short, lay the target back from its newest backup
// (vesk-setup-system restore --target <target>), and run the request again".
// Members of other names are skipped; backup_ref and target_scope may be missing or null.
Result<std::optional<Journal>> read_journal(const std::string& state_dir);

// Removes journal.json and flushes the state directory; an absent file is success (and
// nothing is flushed). Failure: "cannot clear {}" (state_unavailable, the path).
Result<void> clear_journal(const std::string& state_dir);

}  // namespace vss::core
