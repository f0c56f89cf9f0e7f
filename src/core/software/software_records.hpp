#pragma once
// The software records store of a prefix: opening it, and the operations on one record of
// its table `records` (kind, command, version -> payload).
//
// A read-only opening never creates anything and answers nullopt ("absent") when there is
// no store yet; a writable one creates .quarn-software (mode 0777 before the umask) and
// the store as needed. The returned connection keeps .quarn-software held (shared for a
// reader, exclusive for a writer) until it is closed. Every operation below that is given
// a prefix descriptor opens its own connection, runs its statement and closes it again,
// on success and on failure alike; no connection outlives it.
//
// Each kind has one payload bound, enforced on writing (before anything is opened) and on
// reading (SQLite never hands over a longer payload). Failures are the software
// inconsistency error, except those of holding the directory (already open here, held by
// another process), which pass through unchanged.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"

namespace vss::core::software {

Result<std::optional<records::HeldConnection>> open_software_records(int prefix_fd, bool writable);

// The store of a prefix put back from a copy (copied_prefix.hpp): opened as above, but an
// owner row naming another directory than the prefix is no refusal; its text is given.
// For the listing, which decides nothing, and for the renewal of the prefix's identities,
// which decides under the prefix's lock.
struct StoreOfCopy {
    records::HeldConnection connection;
    std::optional<std::string> other_owner;  // the owner row's root text, where it names another directory
};
Result<std::optional<StoreOfCopy>> open_software_records_of_copy(int prefix_fd, bool writable);

// The writable opening, for the writers: an opening that still finds no store has failed.
Result<records::HeldConnection> open_software_records_writable(int prefix_fd);

enum class SoftwareRecordKind : std::uint8_t { installation, preparation, removal, switch_record, receipt };

// "installation", "preparation", "removal", "switch", "receipt".
std::string_view software_record_kind_name(SoftwareRecordKind kind);

// Payload bounds in bytes: installation and removal 16 MiB + 64 KiB, preparation 32 KiB,
// switch 16 KiB, receipt 16 MiB.
std::uint64_t software_record_bound(SoftwareRecordKind kind);

// One record: a kind, a command, and for a receipt its version (ignored otherwise).
struct SoftwareRecordKey {
    SoftwareRecordKind kind = SoftwareRecordKind::installation;
    std::string command;
    std::string version;
};

// The three key texts as the store holds them.
struct SoftwareRecordKeyTexts {
    std::string_view kind;
    std::string command;
    std::string version;  // empty for every kind but receipt
};

// The command (and a receipt's version) must be plain names.
Result<SoftwareRecordKeyTexts> software_record_key(const SoftwareRecordKey& key);

// The receipt key of a command and version, both checked.
Result<SoftwareRecordKey> validated_record_name(std::string_view command, std::string_view version);

Result<bool> record_exists(records::HeldConnection& connection, const SoftwareRecordKey& key);

// Read-only; a prefix without a store answers false.
Result<bool> lookup_software_record(int prefix_fd, const SoftwareRecordKey& key);

// Whether the store holds a record of the kind for the command, of any version; a prefix
// without a store answers false.
Result<bool> lookup_records_of_command(int prefix_fd, SoftwareRecordKind kind, std::string_view command);

// Replaces the record of the key whole (or adds it) in one statement.
Result<void> put_software_record(int prefix_fd, const SoftwareRecordKey& key, std::string_view payload);

// A record to put within another write's transaction (complete_software_operation).
struct RecordPut {
    SoftwareRecordKey key;
    std::string payload;
};
// The statement of put_software_record on an open writable connection, the payload's
// bound checked first; the caller's transaction and guard check cover it.
Result<void> upsert_software_record(records::HeldConnection& connection, const RecordPut& put);

// The payload, or nullopt when the store or the record is absent; a stored payload over
// the kind's bound is refused.
Result<std::optional<std::string>> fetch_software_record(int prefix_fd, const SoftwareRecordKey& key);
// The same on an open connection, for a reader with several records to read.
Result<std::optional<std::string>> fetch_record(records::HeldConnection& connection, const SoftwareRecordKey& key);

// Deleting a record that does not exist succeeds.
Result<void> delete_software_record(int prefix_fd, const SoftwareRecordKey& key);

// A positional parameter of a statement: a text, or bytes bound as a blob.
struct StatementParameter {
    std::string_view bytes;
    bool blob = false;
};

// Prepares a statement on the connection and binds ?1, ?2, ... in order.
Result<records::Statement> prepare_keyed_statement(records::HeldConnection& connection, std::string_view sql,
                                                   std::initializer_list<StatementParameter> parameters);
// Runs a statement that returns no rows; the number of rows it changed.
Result<int> run_keyed_statement(records::HeldConnection& connection, std::string_view sql,
                                std::initializer_list<StatementParameter> parameters);
// Deletes the record of the key texts on the connection; the number of rows deleted.
Result<int> delete_record_row(records::HeldConnection& connection, const SoftwareRecordKeyTexts& texts);

}  // namespace vss::core::software
