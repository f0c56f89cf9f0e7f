#pragma once
// The records file layer: the SQLite virtual file system "olvo-records-v1" through which
// both records stores are opened. SQLite is given the database name "<key>/records.sqlite3"
// where <key> is a live hold's key (held_directory.hpp); nothing of it is a directory on
// disk. The layer then reaches exactly records.sqlite3 and its rollback journal
// records.sqlite3-journal, through the held directory's descriptor and never by a path,
// without following links; it pins the device and inode of each file on first sight and
// checks the hold and the file again before every read, write, truncation, flush, size
// query and lock call. Temporary files, write-ahead logs and shared memory are refused,
// so connections must run with temp_store=MEMORY and journal_mode=DELETE. SQLite's own
// locking is a no-op: exclusion between processes is the hold's records.lock, so a store
// must never be written without a writable hold.
//
// A failure inside the layer reaches SQLite as a result code (mostly SQLITE_IOERR or
// SQLITE_CANTOPEN); no file is ever repaired, moved or deleted because of one. The first
// system call that failed since the last forget is kept, its path the file's below the
// held directory, so that the refusal can name what the system refused and why.

#include <optional>
#include <string>
#include <string_view>

#include "core/records/held_directory.hpp"

namespace vss::core::records {

inline constexpr std::string_view RECORDS_VFS_NAME = "olvo-records-v1";
inline constexpr std::string_view RECORDS_WAL_NAME = "records.sqlite3-wal";
inline constexpr std::string_view RECORDS_SHM_NAME = "records.sqlite3-shm";
// 3.37.2: STRICT tables and everything the layer relies on.
inline constexpr int MINIMUM_SQLITE_VERSION_NUMBER = 3037002;

// Registers the layer with SQLite (not as the default) once per process; the outcome is
// remembered. A failure is its text: for a library older than the minimum,
// "sqlite3 must be at least version 3037002, found version N".
std::expected<void, std::string> register_records_vfs();

// The refusal text for a library version number below the minimum, or nullopt.
std::optional<std::string> check_sqlite_version(int version_number);

// The failed system call kept on this thread (taken, so kept no more), or none. A link or
// a non-directory met by an open (ELOOP, ENOTDIR) is a shape the layer refuses, not kept.
std::optional<sys::SysError> take_records_system_failure();
void forget_records_system_failure();

// "<key>/records.sqlite3": the name SQLite opens the held directory's store by.
std::string records_database_name(const HeldDirectory& held);

struct ResolvedRecordsPath {
    HeldDirectoryRef held;
    std::string file;
};
// "<key>/<file>" with one of the four accepted file names and the key of a live hold.
MetadataResult<ResolvedRecordsPath> resolve_records_vfs_path(std::string_view path);

// The held directory verification, then the file by name: nullopt when absent, else its
// status. A file seen for the first time is recorded (a journal only after
// check_journal_header); a recorded one must still have its identity.
MetadataResult<std::optional<struct stat>> check_metadata_file_identity(HeldDirectory& held, const std::string& file);

// A journal not seen before must be a plain file that starts with eight zero bytes or the
// rollback journal magic, and still be the same file afterwards.
MetadataResult<void> check_journal_header(const HeldDirectory& held, const Identity& journal);

// The held directory verification, then a flush of the directory.
MetadataResult<void> sync_verified_held_directory(HeldDirectory& held);

}  // namespace vss::core::records
