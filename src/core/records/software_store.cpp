#include "core/records/software_store.hpp"

#include <optional>

#include "core/error/system_failure.hpp"
#include "core/fs/descriptor_path.hpp"
#include "core/fs/target_lock.hpp"
#include "core/json/utf8.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::records {

namespace {

using software::software_inconsistency_into;
using software::software_record_inconsistent_error;

// The same constants are executed to build a store and compared to recognise one, so editing even
// a space in a statement makes existing stores unrecognisable. A changed schema needs a new
// version number and a new array.
constexpr std::array<std::string_view, 2> SCHEMA_V1 = {SOFTWARE_OWNER_TABLE, SOFTWARE_RECORDS_TABLE};
// In the order "ORDER BY name" reads them back.
constexpr std::array<std::string_view, 4> SCHEMA_V2 = {SOFTWARE_ONE_ACTIVE_INDEX, SOFTWARE_OPERATIONS_TABLE,
                                                       SOFTWARE_OWNER_TABLE, SOFTWARE_RECORDS_TABLE};

// The complete list of accepted names: a write-ahead log such as records.sqlite3-wal is refused
// like a stray file.
constexpr std::array<std::string_view, 4> METADATA_ENTRIES = {SOFTWARE_TARGET_LOCK_NAME, RECORDS_LOCK_NAME,
                                                              RECORDS_DATABASE_NAME, RECORDS_JOURNAL_NAME};

template <std::size_t N>
bool schema_is(const std::vector<std::string>& found, const std::array<std::string_view, N>& expected) {
    return schema_texts_equal(found, std::vector<std::string_view>(expected.begin(), expected.end()));
}

Result<void> exec(sqlite3* db, std::string_view sql) { return wrap_store_error(exec_batch(db, sql)); }

// The header numbers are part of the transaction too. A run that ends before COMMIT leaves version
// 0, application id 0 and no schema, which ensure_software_records_schema takes for an empty store
// and creates again.
Result<void> create_schema(sqlite3* db, const std::string& owner_root) {
    VSS_TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    // The index comes last because it needs the operations table. This order need not match
    // SCHEMA_V2, since the texts are read back by name.
    for (std::string_view statement : {SOFTWARE_OWNER_TABLE, SOFTWARE_RECORDS_TABLE, SOFTWARE_OPERATIONS_TABLE,
                                       SOFTWARE_ONE_ACTIVE_INDEX}) {
        VSS_TRY_VOID(exec(db, statement));
    }
    VSS_TRY(Statement insert, wrap_store_error(Statement::prepare(db, "INSERT INTO owner VALUES (1,?1)")));
    VSS_TRY_VOID(wrap_store_error(insert.bind_text(1, owner_root)));
    VSS_TRY_VOID(wrap_store_error(insert.step()));
    VSS_TRY_VOID(wrap_store_error(set_pragma_integer(db, "application_id", SOFTWARE_APPLICATION_ID)));
    VSS_TRY_VOID(wrap_store_error(set_pragma_integer(db, "user_version", SOFTWARE_SCHEMA_VERSION)));
    return exec(db, "COMMIT");
}

// Expects a store that has already matched SCHEMA_V1; the owner and records rows stay untouched.
// The version number must change together with the two new objects: four texts under version 1, or
// two under version 2, would match neither schema and be refused at the next opening.
Result<void> upgrade_from_version_1(sqlite3* db) {
    VSS_TRY_VOID(exec(db, "BEGIN IMMEDIATE"));
    VSS_TRY_VOID(exec(db, SOFTWARE_OPERATIONS_TABLE));
    VSS_TRY_VOID(exec(db, SOFTWARE_ONE_ACTIVE_INDEX));
    VSS_TRY_VOID(wrap_store_error(set_pragma_integer(db, "user_version", SOFTWARE_SCHEMA_VERSION)));
    return exec(db, "COMMIT");
}

}  // namespace

ConnectionSettings software_connection_settings(bool writable) {
    return ConnectionSettings{writable ? RECORDS_OPEN_READ_WRITE : RECORDS_OPEN_READ_ONLY, SOFTWARE_LENGTH_LIMIT};
}

ProviderError map_software_sql_error(const SqlError& error) {
    if (error.system) return software::software_step_failure(failed_step_text(*error.system), *error.system);
    return software_record_inconsistent_error(error.text());
}

ProviderError map_software_dir_error(const MetadataFault& fault) {
    return software_record_inconsistent_error(fault.source);
}

Result<void> check_software_metadata_dir(int root_fd) {
    const std::string dir_name(SOFTWARE_METADATA_DIR_NAME);
    auto dir = software::open_subdirectory(root_fd, dir_name);
    if (!dir) {
        if (dir.error().not_found()) return {};
        return software::open_failed(software::step_on("cannot open", root_fd, dir_name), dir.error());
    }
    auto names = sys::list_directory(dir->get(), dir_name);
    if (!names) return software::step_failed(software::step_on("cannot list", dir->get()), names.error());
    // All names are judged before the status of any file is looked at, so a stray entry is refused
    // first, whatever the state of the others.
    for (const std::string& name : *names) {
        if (!json::is_valid_utf8(name)) return software_inconsistency_into();
        bool allowed = false;
        for (std::string_view entry : METADATA_ENTRIES) allowed = allowed || name == entry;
        if (!allowed) return software_inconsistency_into();
    }
    for (const std::string& name : *names) {
        if (name == SOFTWARE_TARGET_LOCK_NAME || name == RECORDS_LOCK_NAME) {
            // A lock another name shares is named, with the way out, before anything is done.
            auto st = sys::fstatat(dir->get(), name, AT_SYMLINK_NOFOLLOW);
            // Only a regular file with a further hard link, so a link count of 2 or more, gets
            // this specific refusal. A symbolic link, a directory or a failed status query falls
            // through to check_held_identity.
            if (st && S_ISREG(st->st_mode) && st->st_nlink > 1) {
                return lock_sharing_its_file(path_below(dir->get(), name), st->st_nlink);
            }
        }
        auto found = check_held_identity(dir->get(), name);
        if (!found) return std::unexpected(map_software_dir_error(found.error()));
        if (!*found) return software_inconsistency_into();  // vanished since the listing
    }
    return {};
}

SqlResult<std::string> read_owner_root(sqlite3* db) {
    VSS_TRY(Statement query, Statement::prepare(db, "SELECT root FROM owner WHERE singleton=1"));
    VSS_TRY(bool row, query.step());
    if (!row || query.column_type(0) != SQLITE_TEXT) {
        return std::unexpected(SqlError{SQLITE_ERROR, "the store has no owner root"});
    }
    return query.column_bytes(0);
}

// Must run outside a transaction, as SQLite does not let the journal mode or the synchronous level
// change within one. Both callers therefore run it after the read transaction has ended and before
// BEGIN IMMEDIATE.
Result<void> configure_software_records_journal(HeldConnection& connection) {
    sqlite3* db = connection.db();
    VSS_TRY(std::vector<std::string> mode, wrap_store_error(query_texts(db, "PRAGMA journal_mode=DELETE")));
    if (mode.size() != 1 || mode.front() != "delete") return software_inconsistency_into();
    // Neither setting is stored in the file, so each writable opening sets them again. With
    // 4096-byte pages, 65536 pages come to 256 MiB, the size limit for a metadata file.
    return exec(db, "PRAGMA synchronous=EXTRA; PRAGMA max_page_count=65536;");
}

namespace {

// What the schema check reads of a store: its two header numbers, its schema texts and,
// when there is an owner table, the owner row's root (absent otherwise).
struct SchemaFacts {
    std::int64_t application_id = 0;
    std::int64_t version = 0;
    std::vector<std::string> texts;
    std::optional<std::string> owner_root;
};

SqlResult<SchemaFacts> read_schema_facts(sqlite3* db) {
    SchemaFacts facts;
    VSS_TRY(facts.application_id, query_integer(db, "PRAGMA application_id"));
    VSS_TRY(facts.version, query_integer(db, "PRAGMA user_version"));
    VSS_TRY(facts.texts, read_schema_texts(db));
    const bool known = facts.application_id == SOFTWARE_APPLICATION_ID &&
                       ((facts.version == 1 && schema_is(facts.texts, SCHEMA_V1)) ||
                        (facts.version == 2 && schema_is(facts.texts, SCHEMA_V2)));
    // The owner is queried only once number and texts agree; on an empty or foreign database the
    // query could fail for want of the table and hide the real finding.
    if (known) {
        VSS_TRY(facts.owner_root, read_owner_root(db));
    }
    return facts;
}

// The reads above as one read transaction: the store is locked, checked for a hot journal
// and its change counter read once, not once a statement. Nothing else can write it while
// records.lock is held, so the answers are the ones separate statements would give.
Result<SchemaFacts> read_schema_facts_at_once(sqlite3* db) {
    // A plain BEGIN takes no write lock, so this also works on a read-only connection.
    VSS_TRY_VOID(exec(db, "BEGIN"));
    SqlResult<SchemaFacts> facts = read_schema_facts(db);
    // The transaction is ended on both paths, because the caller may begin another on this
    // connection. If a read failed, its error is reported rather than that of the rollback.
    SqlResult<void> ended = exec_batch(db, facts ? "COMMIT" : "ROLLBACK");
    if (!facts) return std::unexpected(map_software_sql_error(facts.error()));
    if (!ended) return std::unexpected(map_software_sql_error(ended.error()));
    return std::move(*facts);
}

}  // namespace

Result<bool> ensure_software_records_schema(HeldConnection& connection, int root_fd, bool writable,
                                            std::optional<std::string>* other_owner) {
    sqlite3* db = connection.db();
    VSS_TRY(SchemaFacts facts, read_schema_facts_at_once(db));
    const std::int64_t application_id = facts.application_id;
    const std::int64_t version = facts.version;
    const std::vector<std::string>& texts = facts.texts;
    VSS_TRY(software::Identity root, software::read_fd_identity(root_fd));
    std::string owner_root;
    // The owner is the encoded identity of the directory behind root_fd, not its path.
    // create_schema stores this same text, so changing the encoding would make existing stores
    // look foreign.
    software::encode_identity(root, owner_root);

    if (application_id == 0 && version == 0 && texts.empty()) {
        connection.schema_version = 0;
        // A reader leaves the empty file as it is and reports no store, with schema_version 0.
        if (!writable) return false;
        VSS_TRY_VOID(configure_software_records_journal(connection));
        VSS_TRY_VOID(create_schema(db, owner_root));
        connection.schema_version = SOFTWARE_SCHEMA_VERSION;
        return true;
    }

    bool version_1 = application_id == SOFTWARE_APPLICATION_ID && version == 1 && schema_is(texts, SCHEMA_V1);
    bool version_2 = application_id == SOFTWARE_APPLICATION_ID && version == 2 && schema_is(texts, SCHEMA_V2);
    if (!version_1 && !version_2) return software_inconsistency_into();
    // When the caller accepts another owner, the work goes on with the row unchanged, so a
    // writable version 1 store is still upgraded below. With a matching owner, other_owner is not
    // touched.
    if (facts.owner_root != owner_root) {
        if (!other_owner || !facts.owner_root) return software_inconsistency_into();
        *other_owner = facts.owner_root;
    }
    connection.schema_version = static_cast<int>(version);

    // A version 1 store opened read-only is accepted as it stands and keeps schema_version 1;
    // opened writable, it leaves here as version 2. Code that reads operations must look at
    // schema_version first.
    if (writable) {
        VSS_TRY_VOID(configure_software_records_journal(connection));
        if (version_1) {
            VSS_TRY_VOID(upgrade_from_version_1(db));
            connection.schema_version = SOFTWARE_SCHEMA_VERSION;
        }
    }
    return true;
}

}  // namespace vss::core::records
