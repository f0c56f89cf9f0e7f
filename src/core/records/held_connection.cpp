/*
 * Opens SQLite connections inside a held directory and wraps the statement calls made on them.
 * Opening hands the handle to a HeldConnection at once and then configures it, so a failure at
 * either stage closes the handle before the directory is let go. The query helpers are built on
 * Statement, which prepares, binds and steps. SQLite's own failures pass through sql_error, which
 * reads the connection's last error and so must run before another call on it. The record of a
 * failed system call is cleared before each open, prepare, step and batch, so that an error does
 * not pick up an older one.
 */
#include "core/records/held_connection.hpp"

#include <array>
#include <utility>

#include "core/records/records_vfs.hpp"

namespace vss::core::records {

namespace {

struct Limit {
    int id;
    int value;
};

// The limits after SQLITE_LIMIT_LENGTH, in the order they are set.
constexpr std::array<Limit, 6> FIXED_LIMITS = {{
    {SQLITE_LIMIT_SQL_LENGTH, 65536},
    {SQLITE_LIMIT_COLUMN, 16},
    {SQLITE_LIMIT_EXPR_DEPTH, 100},
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 0},
    {SQLITE_LIMIT_WORKER_THREADS, 0},
}};

SqlResult<void> set_flag(sqlite3* db, int option, int value, std::string_view what) {
    // Starts at a value that neither caller asks for, so a call that leaves it untouched fails the
    // check below.
    int answered = -1;
    int rc = sqlite3_db_config(db, option, value, &answered);
    if (rc != SQLITE_OK) return std::unexpected(sql_error(db, rc));
    if (answered != value) return std::unexpected(SqlError{SQLITE_ERROR, std::string(what) + " could not be set"});
    return {};
}

SqlResult<void> set_limit(sqlite3* db, int id, int value) {
    sqlite3_limit(db, id, value);
    // A negative value only reads the limit. The read-back is needed because sqlite3_limit
    // silently lowers a request above the built-in maximum and reports no error.
    int now = sqlite3_limit(db, id, -1);
    if (now != value) {
        return std::unexpected(SqlError{SQLITE_ERROR, "limit " + std::to_string(id) + " is " + std::to_string(now) +
                                                          ", not " + std::to_string(value)});
    }
    return {};
}

SqlResult<void> configure(sqlite3* db, const ConnectionSettings& settings) {
    sqlite3_extended_result_codes(db, 1);
    if (int rc = sqlite3_busy_timeout(db, RECORDS_BUSY_TIMEOUT_MS); rc != SQLITE_OK) {
        return std::unexpected(sql_error(db, rc));
    }
    VSS_TRY_VOID(set_flag(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "trusted schema"));
    VSS_TRY_VOID(set_flag(db, SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode"));
    VSS_TRY_VOID(set_limit(db, SQLITE_LIMIT_LENGTH, settings.length_limit));
    for (const Limit& limit : FIXED_LIMITS) VSS_TRY_VOID(set_limit(db, limit.id, limit.value));
    return exec_batch(db, RECORDS_FIRST_BATCH);
}

}  // namespace

std::string SqlError::text() const { return message + " (sqlite error " + std::to_string(code) + ")"; }

SqlError sql_error(sqlite3* db, int rc) {
    int code = db == nullptr ? rc : sqlite3_extended_errcode(db);
    // The handle may hold no error although the call failed; the call's own result then stands in,
    // so the failure is not reported as SQLITE_OK.
    if (code == SQLITE_OK) code = rc;
    SqlError error{code, db == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(db)};
    // Only a failure of the files themselves is told by the call that failed; a constraint
    // or a misuse owes nothing to one the statement may have met and got over.
    switch (code & 0xff) {
        // The low byte is the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, which
        // is SQLITE_IOERR.
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_PERM: error.system = take_records_system_failure(); break;
        default: break;
    }
    return error;
}

// Taking the handle leaves null in the source, whose destructor then closes nothing.
HeldConnection::HeldConnection(HeldConnection&& other) noexcept
    : schema_version(other.schema_version), db_(std::exchange(other.db_, nullptr)), held_(std::move(other.held_)) {}

HeldConnection& HeldConnection::operator=(HeldConnection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        held_ = std::move(other.held_);
        schema_version = other.schema_version;
    }
    return *this;
}

// sqlite3_close refuses with SQLITE_BUSY while statements remain, so they are finalised first; the
// search restarts from null because the last one found is gone. A Statement still in scope would
// finalise its pointer a second time, so it must end before this call. A second close finds null
// and does nothing.
void HeldConnection::close() {
    if (db_ != nullptr) {
        while (sqlite3_stmt* left = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(left);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    held_.reset();
}

void drop_held_connection(HeldConnection connection) { connection.close(); }

SqlResult<HeldConnection> open_records_connection(HeldDirectoryRef held, const ConnectionSettings& settings) {
    std::string name = records_database_name(*held);
    std::string vfs(RECORDS_VFS_NAME);
    sqlite3* db = nullptr;
    forget_records_system_failure();
    int rc = sqlite3_open_v2(name.c_str(), &db, settings.open_flags, vfs.c_str());
    // From here the connection owns the handle, so every failure closes it before the hold.
    HeldConnection connection(db, std::move(held));
    // sqlite3_open_v2 can return a handle even when it fails; the message is copied from it before
    // the connection closes it on return.
    if (rc != SQLITE_OK) return std::unexpected(sql_error(db, rc));
    VSS_TRY_VOID(configure(db, settings));
    return connection;
}

SqlResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    forget_records_system_failure();
    // The length is passed, so sql needs no terminator. The tail pointer is not asked for: only
    // the first statement of the text is compiled.
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(sql_error(db, rc));
    }
    // Blank text or a lone comment compiles to no statement yet reports SQLITE_OK.
    if (stmt == nullptr) return std::unexpected(SqlError{SQLITE_ERROR, "empty statement"});
    return Statement(db, stmt);
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqlError Statement::error(int rc) const { return sql_error(db_, rc); }

SqlResult<void> Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so text may go away once this returns.
    // Parameter indexes start at 1.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

SqlResult<void> Statement::bind_blob(int index, std::string_view bytes) {
    // A null data pointer would bind NULL, so an empty blob is bound as a zero-length blob.
    int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                           : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

SqlResult<bool> Statement::step() {
    forget_records_system_failure();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error(rc));
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_bytes(int column) const {
    const void* data = sqlite3_column_type(stmt_, column) == SQLITE_BLOB ? sqlite3_column_blob(stmt_, column)
                                                                          : sqlite3_column_text(stmt_, column);
    // Asked for after the text or blob, because fetching a number as text converts it and sets the
    // length. Using the size also keeps embedded zero bytes.
    int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

SqlResult<void> exec_batch(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise. It stops at the first
    // failing statement, and earlier ones are not undone by that alone.
    std::string text(sql);
    char* message = nullptr;
    forget_records_system_failure();
    int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        SqlError failure = sql_error(db, rc);
        if (message != nullptr) failure.message = message;
        sqlite3_free(message);
        return std::unexpected(failure);
    }
    return {};
}

SqlResult<std::int64_t> query_integer(sqlite3* db, std::string_view sql) {
    VSS_TRY(Statement stmt, Statement::prepare(db, sql));
    VSS_TRY(bool row, stmt.step());
    if (!row || stmt.column_type(0) != SQLITE_INTEGER) {
        return std::unexpected(SqlError{SQLITE_ERROR, std::string(sql) + " answered no integer"});
    }
    // Taken before the second step, which moves off this row.
    std::int64_t value = stmt.column_int64(0);
    VSS_TRY(bool more, stmt.step());
    if (more) return std::unexpected(SqlError{SQLITE_ERROR, std::string(sql) + " answered more than one row"});
    return value;
}

SqlResult<std::vector<std::string>> query_texts(sqlite3* db, std::string_view sql) {
    VSS_TRY(Statement stmt, Statement::prepare(db, sql));
    std::vector<std::string> texts;
    while (true) {
        VSS_TRY(bool row, stmt.step());
        if (!row) return texts;
        texts.push_back(stmt.column_bytes(0));
    }
}

SqlResult<std::vector<std::string>> read_schema_texts(sqlite3* db) {
    // SQLite stores NULL as the sql of its automatic indexes, so those appear as empty texts and
    // count in a comparison.
    return query_texts(db, "SELECT sql FROM sqlite_schema ORDER BY name");
}

SqlResult<void> set_pragma_integer(sqlite3* db, std::string_view name, std::int64_t value) {
    return exec_batch(db, "PRAGMA " + std::string(name) + "=" + std::to_string(value));
}

bool schema_texts_equal(const std::vector<std::string>& found, const std::vector<std::string_view>& expected) {
    if (found.size() != expected.size()) return false;
    // Compared by position, so expected must follow the name order that read_schema_texts yields.
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i] != expected[i]) return false;
    }
    return true;
}

}  // namespace vss::core::records
