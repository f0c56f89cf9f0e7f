#pragma once
// The software records store of a prefix: records.sqlite3 in .quarn-software, its
// identification (application id "OLVS", schema version 1 or 2), its schema texts compared
// byte for byte, and its owner row naming the prefix directory. A store that differs in
// any of these is refused and left exactly as it is. Every failure is the software
// inconsistency error (software/software_error.hpp) with the underlying failure as source
// where there is one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"

namespace vss::core::records {

inline constexpr std::string_view SOFTWARE_METADATA_DIR_NAME = ".quarn-software";
inline constexpr std::string_view SOFTWARE_TARGET_LOCK_NAME = "target.lock";
inline constexpr std::int64_t SOFTWARE_APPLICATION_ID = 0x4F4C5653;  // "OLVS"
inline constexpr int SOFTWARE_SCHEMA_VERSION = 2;
inline constexpr int SOFTWARE_LENGTH_LIMIT = 17825792;  // 17 MiB

inline constexpr std::string_view SOFTWARE_OWNER_TABLE =
    "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), root TEXT NOT NULL) STRICT";
inline constexpr std::string_view SOFTWARE_RECORDS_TABLE =
    "CREATE TABLE records (kind TEXT NOT NULL CHECK(kind IN "
    "('installation','preparation','removal','switch','receipt')), command TEXT NOT NULL, version TEXT NOT NULL, "
    "payload BLOB NOT NULL, PRIMARY KEY(kind,command,version)) STRICT, WITHOUT ROWID";
inline constexpr std::string_view SOFTWARE_OPERATIONS_TABLE =
    "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, active INTEGER CHECK(active=1), "
    "intent BLOB NOT NULL, outcome BLOB, CHECK((active IS NULL)=(outcome IS NOT NULL))) STRICT, WITHOUT ROWID";
inline constexpr std::string_view SOFTWARE_ONE_ACTIVE_INDEX =
    "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL";

// The connection settings of the software store: read-only (0x8001) or read-write with
// creation (0x8006), length limit 17 MiB.
ConnectionSettings software_connection_settings(bool writable);

// .quarn-software beneath the prefix root holds nothing but target.lock, records.lock,
// records.sqlite3 and records.sqlite3-journal, each a plain single-link file of at most
// 256 MiB. A prefix without it passes.
Result<void> check_software_metadata_dir(int root_fd);

// Recognises, creates (writable, empty file) or upgrades (writable, version 1) the schema
// and checks the owner against the prefix root. Answers whether the store is present (an
// empty file opened read-only is not) and sets connection.schema_version. Given
// `other_owner`, an owner row naming another directory is no refusal: its text is put
// there (the prefix put back from a copy, copied_prefix.hpp).
Result<bool> ensure_software_records_schema(HeldConnection& connection, int root_fd, bool writable,
                                            std::optional<std::string>* other_owner = nullptr);

// "PRAGMA journal_mode=DELETE" (which must answer "delete"), then
// "PRAGMA synchronous=EXTRA; PRAGMA max_page_count=65536;".
Result<void> configure_software_records_journal(HeldConnection& connection);

// The root text of "SELECT root FROM owner WHERE singleton=1".
SqlResult<std::string> read_owner_root(sqlite3* db);

// The software inconsistency error with the store's failure as source; a failure the
// system gave below it is the step that failed, naming the file and the reason.
ProviderError map_software_sql_error(const SqlError& error);
ProviderError map_software_dir_error(const MetadataFault& fault);

template <class T>
Result<T> wrap_store_error(SqlResult<T> result) {
    if (!result) return std::unexpected(map_software_sql_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace vss::core::records
