#pragma once
// The forward operation store of a target: records.sqlite3 in the directory "forward" of
// the target's state directory, reached only through the records file layer inside the
// held directory, and the forward session that keeps a target locked while its store is
// open.
//
// Calling sequence: open_forward_store (makes the state directory when absent, mode 0700;
// takes target.lock; holds "forward" exclusively; opens the database with the fixed
// settings; recognises the schema, or creates it at version 1 in one BEGIN IMMEDIATE
// transaction) -> check_forward_session before the target is touched -> the row
// operations (operation_store.hpp) and loaders (operation_loader.hpp) -> close_target_session
// (or the session's end): connection, then the hold, then the directory descriptors,
// then the lock.
//
// A store whose application id, version, schema texts (compared byte for byte) or owner
// (the physical target directory) differ is refused and left exactly as it is. Refusals
// are the forward failure, except a lock held elsewhere and the held directory's own
// refusals, which pass through unchanged.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/forward/change_records.hpp"
#include "core/forward/target_observation.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/target_lock.hpp"
#include "core/records/held_connection.hpp"

namespace vss::core::forward {

inline constexpr std::string_view FORWARD_DIR_NAME = "forward";
inline constexpr std::int64_t FORWARD_APPLICATION_ID = 0x4F4C5646;  // "OLVF"
inline constexpr int FORWARD_LENGTH_LIMIT = 34603008;                // 33 MiB

inline constexpr std::string_view FORWARD_OWNER_TABLE =
    "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), identity BLOB NOT NULL) STRICT";
inline constexpr std::string_view FORWARD_OPERATIONS_TABLE_V1 =
    "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context BLOB NOT "
    "NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('applying','finishing','completed')), active INTEGER "
    "CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";
inline constexpr std::string_view FORWARD_OPERATIONS_TABLE_V2 =
    "CREATE TABLE \"operations\" (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context BLOB "
    "NOT NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('prepared','applying','finishing','completed')), "
    "active INTEGER CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";
inline constexpr std::string_view FORWARD_ONE_ACTIVE_INDEX =
    "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL";
inline constexpr std::string_view FORWARD_CHANGES_TABLE =
    "CREATE TABLE changes (operation TEXT NOT NULL, sequence INTEGER NOT NULL, metadata BLOB NOT NULL, payload BLOB, "
    "PRIMARY KEY(operation,sequence)) STRICT, WITHOUT ROWID";
inline constexpr std::string_view FORWARD_SECOND_BATCH =
    "PRAGMA synchronous=EXTRA; PRAGMA max_page_count=65536; PRAGMA secure_delete=ON;";

// The schema texts as "SELECT sql FROM sqlite_schema ORDER BY name" reads them.
std::array<std::string_view, 4> forward_schema_texts(int version);

// A target locked for forward configuration with its store open. Members are declared so
// that they end in the release order: connection, hold, descriptors, lock.
class ForwardSession {
public:
    ForwardSession() = default;
    ForwardSession(ForwardSession&&) noexcept = default;
    ForwardSession& operator=(ForwardSession&&) noexcept = default;
    ~ForwardSession() { close(); }

    CanonicalTarget target;
    std::string root_name;
    std::optional<TargetLock> lock;
    sys::UniqueFd target_fd;
    IdentityPair target_identity;
    sys::UniqueFd state_fd;
    IdentityPair state_identity;
    records::HeldConnection connection;
    // Run as root in another account's target, what the session makes there is that
    // account's (none otherwise).
    sys::HandOver owner;

    sqlite3* db() const { return connection.db(); }
    // The target and state directories as the forward road reads and writes beneath them.
    BaseDir target_base() const;
    BaseDir state_base() const;
    void close();
};

Result<ForwardSession> open_forward_store(const CanonicalTarget& target, std::string_view root_name);

// Releases the session; it cannot fail.
void close_target_session(ForwardSession& session);

// "forward" beneath the state directory: made when absent (writable only), its entries
// checked, held, the connection opened and the schema verified. A read-only opening
// answers none when there is no store yet and never creates anything. Refusals show the
// directory beneath `state_dir` (as "forward" alone when it is empty).
Result<std::optional<records::HeldConnection>> open_forward_database(int state_fd, const IdentityPair& target_identity,
                                                                     bool writable, std::string_view state_dir = {});

Result<void> verify_forward_schema(records::HeldConnection& connection, const IdentityPair& target_identity,
                                   bool writable);

// The target path still leads to the recorded target and state directories, and the
// lock file is still the one locked.
Result<void> check_forward_session(const ForwardSession& session);

}  // namespace vss::core::forward
