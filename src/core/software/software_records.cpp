/*
 * Keeps payloads in a SQLite table inside the prefix's metadata directory, one row per kind,
 * command and version. An operation turns its key into checked texts first, then gets a connection
 * from open_store, which checks and holds the directory, and runs one bound statement through the
 * shared helpers. The transaction guard is checked after that statement, except in the helpers
 * that run on a caller's connection to change rows, which leave the check to the caller. A missing
 * store is an ordinary answer for a reader and an error for a writer.
 */
#include "core/software/software_records.hpp"

#include "core/records/software_store.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

// Names the store keeps to itself beside its metadata directory.
constexpr std::string_view RESERVED_PREFIX = ".quarn-software-";

// Looks at every name in the prefix and refuses on the first that starts with the reserved text.
// The metadata directory passes because the reserved text ends in a hyphen: ".quarn-software" is
// accepted, ".quarn-software-x" is refused.
Result<void> refuse_reserved_names(int prefix_fd) {
    auto names = sys::list_directory(prefix_fd, "prefix");
    if (!names) return step_failed(step_on("cannot list", prefix_fd), names.error());
    for (const std::string& name : *names) {
        if (name.starts_with(RESERVED_PREFIX)) return software_inconsistency_into();
    }
    return {};
}

// Read-only: no database file means no store, but a journal without one is not a state
// this program leaves behind.
Result<bool> database_file_present(int metadata_fd) {
    auto database = records::check_held_identity(metadata_fd, std::string(records::RECORDS_DATABASE_NAME));
    if (!database) return std::unexpected(records::map_software_dir_error(database.error()));
    // A database file settles the answer here, so a journal lying beside it is no error at this
    // point; open_store asks journal_left_behind about that case.
    if (*database) return true;
    auto journal = records::check_held_identity(metadata_fd, std::string(records::RECORDS_JOURNAL_NAME));
    if (!journal) return std::unexpected(records::map_software_dir_error(journal.error()));
    if (*journal) return software_inconsistency_into();
    return false;
}

// A journal of zero length counts as none, since it holds nothing for SQLite to roll back.
Result<bool> journal_left_behind(int metadata_fd) {
    auto journal = records::check_held_identity(metadata_fd, std::string(records::RECORDS_JOURNAL_NAME));
    if (!journal) return std::unexpected(records::map_software_dir_error(journal.error()));
    return *journal && (*journal)->st_size > 0;
}

// The length test sits in the query so that an oversized payload never leaves SQLite. The price is
// that "no row" has two meanings, which fetch_record tells apart with a second query.
constexpr std::string_view SELECT_PAYLOAD =
    "SELECT payload FROM records WHERE kind=?1 AND command=?2 AND version=?3 AND length(payload)<=?4";
// VALUES names no columns, so it relies on the table's column order: kind, command, version,
// payload. The conflict clause needs a unique key over the first three.
constexpr std::string_view UPSERT_PAYLOAD =
    "INSERT INTO records VALUES (?1,?2,?3,?4) ON CONFLICT(kind,command,version) DO UPDATE SET "
    "payload=excluded.payload";
constexpr std::string_view SELECT_EXISTS =
    "SELECT EXISTS(SELECT 1 FROM records WHERE kind=?1 AND command=?2 AND version=?3)";
constexpr std::string_view SELECT_ANY_VERSION = "SELECT EXISTS(SELECT 1 FROM records WHERE kind=?1 AND command=?2)";
constexpr std::string_view DELETE_RECORD = "DELETE FROM records WHERE kind=?1 AND command=?2 AND version=?3";

using records::wrap_store_error;

// A statement on `records` with the three key texts bound as ?1 to ?3.
Result<records::Statement> keyed_statement(records::HeldConnection& connection, std::string_view sql,
                                           const SoftwareRecordKeyTexts& texts) {
    // The three texts take ?1 to ?3; a statement with a ?4 still needs its caller to bind it.
    return prepare_keyed_statement(connection, sql, {{texts.kind}, {texts.command}, {texts.version}});
}

// The answer of a "SELECT EXISTS(…)" statement, checked on both sides by the guard.
Result<bool> exists_with(records::HeldConnection& connection, std::string_view sql,
                         std::initializer_list<StatementParameter> parameters) {
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    bool found = false;
    {
        // The inner block destroys the statement before the guard is checked for the second time.
        VSS_TRY(records::Statement query, prepare_keyed_statement(connection, sql, parameters));
        VSS_TRY(bool row, wrap_store_error(query.step()));
        // SELECT EXISTS yields a row holding 0 or 1 even when nothing matches, so a missing row or
        // another type is an error and not a "no".
        if (!row || query.column_type(0) != SQLITE_INTEGER) return software_inconsistency_into();
        found = query.column_int64(0) != 0;
    }
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    return found;
}

Result<bool> exists_with_texts(records::HeldConnection& connection, const SoftwareRecordKeyTexts& texts) {
    return exists_with(connection, SELECT_EXISTS, {{texts.kind}, {texts.command}, {texts.version}});
}

}  // namespace

namespace {

// The answer is nullopt when the metadata directory, the database file or the schema is absent.
// `journal_checked` is true only in the nested calls below and stops the recovery from repeating
// itself. `other_owner` may be null.
Result<std::optional<records::HeldConnection>> open_store(int prefix_fd, bool writable, bool journal_checked,
                                                          std::optional<std::string>* other_owner) {
    using Answer = std::optional<records::HeldConnection>;
    const std::string dir_name(records::SOFTWARE_METADATA_DIR_NAME);
    VSS_TRY_VOID(refuse_reserved_names(prefix_fd));
    if (writable) {
        // Creating first and accepting EEXIST avoids a gap between a test and the creation. Only a
        // directory made here needs the prefix flushed, and an existing one still has to pass the
        // check below.
        auto made = sys::mkdirat(prefix_fd, dir_name, 0777);
        if (made) {
            VSS_TRY_VOID(fsync_directory(prefix_fd));
        } else if (made.error().err != EEXIST) {
            return step_failed(step_on("cannot create", prefix_fd, dir_name), made.error());
        }
    }
    VSS_TRY_VOID(records::check_software_metadata_dir(prefix_fd));
    VSS_TRY(std::optional<sys::UniqueFd> metadata, open_child_directory(prefix_fd, dir_name));
    if (!metadata) return Answer();
    if (!writable) {
        VSS_TRY(bool present, database_file_present(metadata->get()));
        if (!present) return Answer();
        // A journal left by a writer that died mid-transaction must be rolled back before
        // the store can be read at all, and only a writer may do that: a reader that met
        // it would refuse the store on every later run. The writable hold excludes every
        // other user of the store while it does so.
        VSS_TRY(bool interrupted, journal_left_behind(metadata->get()));
        // The steps run from (writable false, checked false) to (true, true) and back to (false,
        // true). The metadata descriptor is closed first, and the writable connection is dropped
        // at the end of its own statement, so its exclusive hold is gone before the reader opens
        // again.
        if (interrupted && !journal_checked) {
            metadata.reset();
            VSS_TRY_VOID(open_store(prefix_fd, true, true, other_owner));
            // The writable pass may have filled in the owner text; clearing it leaves the caller
            // only what the final reading pass finds.
            if (other_owner) other_owner->reset();
            return open_store(prefix_fd, false, true, other_owner);
        }
    }

    // The descriptor moves into the hold. Only an ordinary writer waits briefly for readers; a
    // reader and the recovery pass both use ReaderWait::no.
    VSS_TRY(records::HeldDirectoryRef held,
            records::hold_metadata_directory(prefix_fd, dir_name, std::move(*metadata), writable,
                                             // A reader rolling back a journal left behind waits for no one.
                                             writable && !journal_checked ? records::ReaderWait::briefly
                                                                          : records::ReaderWait::no));
    // The first check ran before the directory was held, so it is repeated now that the hold is in
    // place.
    VSS_TRY_VOID(records::check_software_metadata_dir(prefix_fd));
    // The hold moves into the connection, which ties the two lifetimes together: closing the
    // connection ends the hold.
    VSS_TRY(records::HeldConnection connection,
            records::wrap_store_error(
                records::open_records_connection(std::move(held), records::software_connection_settings(writable))));
    VSS_TRY(bool present, records::ensure_software_records_schema(connection, prefix_fd, writable, other_owner));
    if (!present) return Answer();
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    return Answer(std::move(connection));
}

}  // namespace

Result<std::optional<records::HeldConnection>> open_software_records(int prefix_fd, bool writable) {
    // The null owner argument is what sets this opening apart from the one for a copy, which
    // passes a place for the other owner's text.
    return open_store(prefix_fd, writable, false, nullptr);
}

Result<std::optional<StoreOfCopy>> open_software_records_of_copy(int prefix_fd, bool writable) {
    std::optional<std::string> other_owner;
    VSS_TRY(std::optional<records::HeldConnection> connection, open_store(prefix_fd, writable, false, &other_owner));
    if (!connection) return std::optional<StoreOfCopy>();
    return std::optional<StoreOfCopy>(StoreOfCopy{std::move(*connection), std::move(other_owner)});
}

}  // namespace vss::core::software

namespace vss::core::software {

Result<records::Statement> prepare_keyed_statement(records::HeldConnection& connection, std::string_view sql,
                                                   std::initializer_list<StatementParameter> parameters) {
    VSS_TRY(records::Statement statement, wrap_store_error(records::Statement::prepare(connection.db(), sql)));
    // SQLite numbers parameters from 1, so three parameters become ?1, ?2 and ?3.
    int index = 1;
    for (const StatementParameter& parameter : parameters) {
        VSS_TRY_VOID(wrap_store_error(parameter.blob ? statement.bind_blob(index, parameter.bytes)
                                                     : statement.bind_text(index, parameter.bytes)));
        ++index;
    }
    return statement;
}

Result<int> run_keyed_statement(records::HeldConnection& connection, std::string_view sql,
                                std::initializer_list<StatementParameter> parameters) {
    VSS_TRY(records::Statement statement, prepare_keyed_statement(connection, sql, parameters));
    // One step runs a statement without result rows to its end.
    VSS_TRY_VOID(wrap_store_error(statement.step()));
    // sqlite3_changes reports the latest INSERT, UPDATE or DELETE on the connection, so it has to
    // be read before another such statement runs there. After a statement of another sort it would
    // still give the earlier count.
    return sqlite3_changes(connection.db());
}

// A row that is not there gives 0, not an error. The guard check is left to the caller.
Result<int> delete_record_row(records::HeldConnection& connection, const SoftwareRecordKeyTexts& texts) {
    return run_keyed_statement(connection, DELETE_RECORD, {{texts.kind}, {texts.command}, {texts.version}});
}

Result<records::HeldConnection> open_software_records_writable(int prefix_fd) {
    VSS_TRY(std::optional<records::HeldConnection> connection, open_software_records(prefix_fd, true));
    if (!connection) return software_inconsistency_into();
    return std::move(*connection);
}

// These texts are stored in the kind column, so changing one would make the rows already written
// under it unreachable.
std::string_view software_record_kind_name(SoftwareRecordKind kind) {
    switch (kind) {
        case SoftwareRecordKind::installation: return "installation";
        case SoftwareRecordKind::preparation: return "preparation";
        case SoftwareRecordKind::removal: return "removal";
        case SoftwareRecordKind::switch_record: return "switch";
        case SoftwareRecordKind::receipt: return "receipt";
    }
    return "installation";
}

std::uint64_t software_record_bound(SoftwareRecordKind kind) {
    switch (kind) {
        case SoftwareRecordKind::installation:
        // 16777216 + 65536 = 16842752: the receipt bound with 64 KiB to spare. A removal record
        // carries a whole receipt beside its own fields.
        case SoftwareRecordKind::removal: return 16842752;  // 16 MiB + 64 KiB
        case SoftwareRecordKind::preparation: return 32768;
        case SoftwareRecordKind::switch_record: return 16384;
        case SoftwareRecordKind::receipt: return 16777216;
    }
    return 0;
}

Result<SoftwareRecordKeyTexts> software_record_key(const SoftwareRecordKey& key) {
    bool receipt = key.kind == SoftwareRecordKind::receipt;
    // The version is checked for a receipt only, because for the other kinds it never reaches the
    // store.
    if (!is_plain_name(key.command) || (receipt && !is_plain_name(key.version))) return software_inconsistency_into();
    // A fixed text replaces the version of the other kinds, so a removal of "tool" names the same
    // row whether the caller set version "1.2" or none.
    return SoftwareRecordKeyTexts{software_record_kind_name(key.kind), key.command, receipt ? key.version : ""};
}

Result<SoftwareRecordKey> validated_record_name(std::string_view command, std::string_view version) {
    SoftwareRecordKey key{SoftwareRecordKind::receipt, std::string(command), std::string(version)};
    // Called for its checks alone; the texts it builds are discarded.
    VSS_TRY_VOID(software_record_key(key));
    return key;
}

Result<bool> record_exists(records::HeldConnection& connection, const SoftwareRecordKey& key) {
    VSS_TRY(SoftwareRecordKeyTexts texts, software_record_key(key));
    return exists_with_texts(connection, texts);
}

Result<bool> lookup_software_record(int prefix_fd, const SoftwareRecordKey& key) {
    // The key comes before the opening, so a malformed one is an error even in a prefix without a
    // store, where a valid key would give false.
    VSS_TRY(SoftwareRecordKeyTexts texts, software_record_key(key));
    VSS_TRY(std::optional<records::HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) return false;
    return exists_with_texts(*connection, texts);
}

Result<bool> lookup_records_of_command(int prefix_fd, SoftwareRecordKind kind, std::string_view command) {
    // The command is checked directly, since software_record_key would demand a plain version for
    // a receipt and there is none here.
    if (!is_plain_name(command)) return software_inconsistency_into();
    VSS_TRY(std::optional<records::HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) return false;
    return exists_with(*connection, SELECT_ANY_VERSION, {{software_record_kind_name(kind)}, {command}});
}

namespace {

// Checks neither the payload's size nor the guard; both callers test the size first.
Result<void> run_upsert(records::HeldConnection& connection, const SoftwareRecordKeyTexts& texts,
                        std::string_view payload) {
    VSS_TRY(records::Statement upsert, keyed_statement(connection, UPSERT_PAYLOAD, texts));
    // The payload must be bound as a blob: fetch_record refuses a row whose payload has any other
    // type.
    VSS_TRY_VOID(wrap_store_error(upsert.bind_blob(4, payload)));
    VSS_TRY_VOID(wrap_store_error(upsert.step()));
    return {};
}

}  // namespace

Result<void> put_software_record(int prefix_fd, const SoftwareRecordKey& key, std::string_view payload) {
    VSS_TRY(SoftwareRecordKeyTexts texts, software_record_key(key));
    if (payload.size() > software_record_bound(key.kind)) return software_inconsistency_into();
    VSS_TRY(records::HeldConnection connection, open_software_records_writable(prefix_fd));
    VSS_TRY_VOID(run_upsert(connection, texts, payload));
    // The guard has the last word, so a failed check is reported as a failure even though the
    // statement has run.
    return records::check_transaction_guard(connection.held());
}

Result<void> upsert_software_record(records::HeldConnection& connection, const RecordPut& put) {
    VSS_TRY(SoftwareRecordKeyTexts texts, software_record_key(put.key));
    if (put.payload.size() > software_record_bound(put.key.kind)) return software_inconsistency_into();
    return run_upsert(connection, texts, put.payload);
}

Result<std::optional<std::string>> fetch_software_record(int prefix_fd, const SoftwareRecordKey& key) {
    // Checked here so that a bad key is refused before the store is opened; fetch_record builds
    // the texts again for its own callers.
    VSS_TRY_VOID(software_record_key(key));
    VSS_TRY(std::optional<records::HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) return std::optional<std::string>();
    return fetch_record(*connection, key);
}

Result<std::optional<std::string>> fetch_record(records::HeldConnection& connection, const SoftwareRecordKey& key) {
    using Answer = std::optional<std::string>;
    VSS_TRY(SoftwareRecordKeyTexts texts, software_record_key(key));
    std::optional<std::string> payload;
    {
        VSS_TRY(records::Statement query, keyed_statement(connection, SELECT_PAYLOAD, texts));
        // SQLite integers are signed 64-bit, and the largest bound, 16842752, fits with ease.
        VSS_TRY_VOID(wrap_store_error(
            query.bind_int64(4, static_cast<std::int64_t>(software_record_bound(key.kind)))));
        VSS_TRY(bool row, wrap_store_error(query.step()));
        if (row) {
            if (query.column_type(0) != SQLITE_BLOB) return software_inconsistency_into();
            payload = query.column_bytes(0);
        }
    }
    if (!payload) {
        // A row the bound kept back is there but unreadable; no row at all is absent.
        VSS_TRY(bool exists, exists_with_texts(connection, texts));
        // A stored preparation of 32769 bytes exceeds its bound of 32768, so the first query finds
        // no row while this one finds it, and the read fails instead of answering "absent".
        if (exists) return software_inconsistency_into();
        // No guard check is needed on this path, because exists_with_texts has just made one.
        return Answer();
    }
    VSS_TRY_VOID(records::check_transaction_guard(connection.held()));
    return payload;
}

Result<void> delete_software_record(int prefix_fd, const SoftwareRecordKey& key) {
    VSS_TRY(SoftwareRecordKeyTexts texts, software_record_key(key));
    // This is the writable opening, so deleting in a prefix without a store creates the store
    // first.
    VSS_TRY(records::HeldConnection connection, open_software_records_writable(prefix_fd));
    // The count of deleted rows is dropped, which is why a record that was never there is no
    // failure.
    VSS_TRY_VOID(delete_record_row(connection, texts));
    return records::check_transaction_guard(connection.held());
}

}  // namespace vss::core::software
