#pragma once
// An SQLite connection of a records store opened through the records file layer inside a
// held directory, and the few statement helpers both stores use.
//
// open_records_connection opens "<key>/records.sqlite3" with the layer "olvo-records-v1"
// and applies, in this order: the open flags and the 5000 ms busy timeout, extended result
// codes, trusted schema off, defensive mode on, the seven per-connection limits, and the
// batch "PRAGMA mmap_size=0; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-2048;". Journal
// settings and the schema belong to each store. Closing a HeldConnection finalises what is
// left of its statements, closes the connection (an open transaction is rolled back), and
// only then lets go of the held directory.
//
// Failures are SqlError values (SQLite's extended code and message, and the failed system
// call below it where the records file layer met one); each store turns them into its own
// error.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/held_directory.hpp"

namespace vss::core::records {

struct SqlError {
    int code = SQLITE_ERROR;  // extended result code
    std::string message;
    // For an I/O failure: the system call of the records file layer that failed first in
    // the statement (its path below the held directory), when one did.
    std::optional<sys::SysError> system = std::nullopt;

    // "<message> (sqlite error <code>)"
    std::string text() const;
};
template <class T>
using SqlResult = std::expected<T, SqlError>;

// Read-only or read-write with creation, never SQLite's internal mutex.
inline constexpr int RECORDS_OPEN_READ_ONLY = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;                       // 0x8001
inline constexpr int RECORDS_OPEN_READ_WRITE = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;  // 0x8006
inline constexpr int RECORDS_BUSY_TIMEOUT_MS = 5000;
inline constexpr std::string_view RECORDS_FIRST_BATCH =
    "PRAGMA mmap_size=0; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-2048;";

struct ConnectionSettings {
    int open_flags = RECORDS_OPEN_READ_ONLY;
    int length_limit = 0;  // SQLITE_LIMIT_LENGTH; the other limits are the same for every store
};

class HeldConnection {
public:
    HeldConnection() = default;
    HeldConnection(sqlite3* db, HeldDirectoryRef held) : db_(db), held_(std::move(held)) {}
    ~HeldConnection() { close(); }
    HeldConnection(HeldConnection&& other) noexcept;
    HeldConnection& operator=(HeldConnection&& other) noexcept;
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;

    sqlite3* db() const { return db_; }
    HeldDirectory& held() const { return *held_; }
    explicit operator bool() const { return db_ != nullptr; }

    // The schema version in force, as the store's schema check found or made it.
    int schema_version = 0;

    // The connection first, then the held directory.
    void close();

private:
    sqlite3* db_ = nullptr;
    HeldDirectoryRef held_;
};

// Closes the connection, then releases its held directory.
void drop_held_connection(HeldConnection connection);

SqlResult<HeldConnection> open_records_connection(HeldDirectoryRef held, const ConnectionSettings& settings);

// A prepared statement, finalised when it goes out of scope. Parameters are bound, never
// spliced into the text; blobs are bound as blobs (an empty one too).
class Statement {
public:
    static SqlResult<Statement> prepare(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    SqlResult<void> bind_text(int index, std::string_view text);
    SqlResult<void> bind_blob(int index, std::string_view bytes);
    SqlResult<void> bind_int64(int index, std::int64_t value);

    // true: a row is ready; false: the statement is done.
    SqlResult<bool> step();

    int column_type(int column) const;
    std::int64_t column_int64(int column) const;
    // Text or blob bytes of the column (empty for NULL).
    std::string column_bytes(int column) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    SqlError error(int rc) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

SqlError sql_error(sqlite3* db, int rc);

// Runs every statement of a batch; rows are discarded.
SqlResult<void> exec_batch(sqlite3* db, std::string_view sql);
// The one integer that a statement such as "PRAGMA user_version" answers.
SqlResult<std::int64_t> query_integer(sqlite3* db, std::string_view sql);
// The first column of every row as text (NULL as the empty text).
SqlResult<std::vector<std::string>> query_texts(sqlite3* db, std::string_view sql);
// "SELECT sql FROM sqlite_schema ORDER BY name".
SqlResult<std::vector<std::string>> read_schema_texts(sqlite3* db);
// "PRAGMA <name>=<value>" with the value in decimal.
SqlResult<void> set_pragma_integer(sqlite3* db, std::string_view name, std::int64_t value);
// Same length and every text equal byte for byte.
bool schema_texts_equal(const std::vector<std::string>& found, const std::vector<std::string_view>& expected);

}  // namespace vss::core::records
