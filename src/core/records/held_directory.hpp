#pragma once
// A records store's metadata directory ("forward" in a target's state directory,
// ".quarn-software" in a software prefix), held by this process under its records.lock.
//
// Calling sequence: hold_metadata_directory (registers the directory's device and inode in
// the process-wide registry, opens and locks records.lock without waiting, remembers the
// identities of the directory and the lock file) -> open the store through the records
// file layer (records_vfs.hpp) under the hold's key -> check_transaction_guard before rows
// are read or changed and after every commit -> let the last reference go. The hold lasts
// while the connection or any file the layer has open keeps a reference; the last one
// unlocks records.lock, closes the descriptors and withdraws the registration. A key is
// never reused within the process.
//
// Failures: a directory already held here or records.lock locked elsewhere are
// lock_unavailable; records.lock that the system will not create or open (no inode left,
// no permission) is recovery_required "cannot create <dir>/records.lock: <reason>" (or
// "cannot open …" where the file is there); every other identity, shape or system-call
// failure is recovery_required with METADATA_INCONSISTENT_MESSAGE and the cause as source.
// Only a writer that says so waits, and only for a bounded time, for a reader to let
// records.lock go.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/identity.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::records {

using software::Identity;

inline constexpr std::string_view RECORDS_LOCK_NAME = "records.lock";
inline constexpr std::string_view RECORDS_DATABASE_NAME = "records.sqlite3";
inline constexpr std::string_view RECORDS_JOURNAL_NAME = "records.sqlite3-journal";
// No metadata file (store, journal, lock) may be larger.
inline constexpr std::uint64_t METADATA_FILE_LIMIT = 268435456;

inline constexpr std::string_view METADATA_INCONSISTENT_MESSAGE =
    "transaction metadata or directory identity is inconsistent";
inline constexpr std::string_view METADATA_CHANGED_SOURCE = "transaction metadata file or held directory changed";
inline constexpr std::string_view METADATA_ALREADY_OPEN_MESSAGE = "transaction metadata is already open";
inline constexpr std::string_view METADATA_HELD_ELSEWHERE_MESSAGE = "transaction metadata is held by another process";

// A failed check below the store: the system error's text, or METADATA_CHANGED_SOURCE.
struct MetadataFault {
    std::string source;
};
template <class T>
using MetadataResult = std::expected<T, MetadataFault>;

// recovery_required, METADATA_INCONSISTENT_MESSAGE, the given source.
ProviderError metadata_inconsistent_error(std::optional<std::string> source = std::nullopt);

// A regular file with exactly one link and at most METADATA_FILE_LIMIT bytes.
bool is_plain_metadata_file(const struct stat& st);

// Looks a name up beneath `dirfd` without following a link: its status when it is a plain
// metadata file, nullopt when it does not exist; any other shape is METADATA_CHANGED_SOURCE
// and any other lookup failure the system error.
MetadataResult<std::optional<struct stat>> check_held_identity(int dirfd, const std::string& name);

// How long a writer that holds its place's writer lock may go on asking for records.lock
// while a reader has it: every other holder is a reader, which holds it only for the few
// statements of one reading, and a writer that gave up would stop its operation part way.
inline constexpr std::int64_t READER_WAIT_NANOS = 5'000'000'000;
enum class ReaderWait { no, briefly };

class HeldDirectory {
public:
    ~HeldDirectory();
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;

    const std::string& name() const { return name_; }
    // Decimal sequence number of this hold in the process; first part of the database name.
    const std::string& key() const { return key_; }
    bool writable() const { return writable_; }
    int directory_fd() const { return directory_.get(); }
    int parent_fd() const { return parent_.get(); }
    int lock_fd() const { return lock_.get(); }
    const Identity& directory_identity() const { return directory_identity_; }
    const Identity& lock_identity() const { return lock_identity_; }

    // The identities of the database files the records file layer has seen here.
    std::optional<Identity> recorded_file(const std::string& file) const;
    void record_file(const std::string& file, const Identity& identity);
    void forget_file(const std::string& file);
    std::map<std::string, Identity> recorded_files() const;

    // Whether every change this hold made to the directory's entries has been flushed
    // since the hold flushed it: a flush of a file then needs no flush of the directory,
    // whose entries hold nothing new. A new hold knows nothing of what came before it.
    bool entries_flushed() const { return entries_flushed_; }
    void note_entries_changed() { entries_flushed_ = false; }
    void note_entries_flushed() { entries_flushed_ = true; }

private:
    HeldDirectory() = default;
    friend Result<std::shared_ptr<HeldDirectory>> hold_metadata_directory(int, const std::string&, sys::UniqueFd, bool,
                                                                          ReaderWait);

    std::string name_;
    std::string key_;
    bool registered_ = false;
    bool writable_ = false;
    Identity registered_identity_;
    Identity directory_identity_;
    Identity lock_identity_;
    sys::UniqueFd parent_;
    sys::UniqueFd directory_;
    sys::UniqueFd lock_;
    mutable std::mutex files_mutex_;
    std::map<std::string, Identity> files_;
    bool entries_flushed_ = false;
};

using HeldDirectoryRef = std::shared_ptr<HeldDirectory>;

// Holds `name` (beneath `parent_fd`, already opened as `directory`, whose ownership passes
// here and which is closed on every failure): exclusive for a writer, shared for a reader.
// A reader needs an existing records.lock; a writer creates it when absent (mode 0600) and
// then flushes the directory. A writer that found it leaves the directory unflushed, and
// entries_flushed() false, so that the first flush of a transaction flushes the directory.
// With ReaderWait::briefly a writer that finds the lock taken asks again, a little later
// each time, for at most READER_WAIT_NANOS; nothing else ever waits.
Result<HeldDirectoryRef> hold_metadata_directory(int parent_fd, const std::string& name, sys::UniqueFd directory,
                                                 bool writable, ReaderWait wait = ReaderWait::no);

// The directory is still the one held beneath its parent, and records.lock the locked,
// empty, single-link file it was.
MetadataResult<void> verify_held_directory(const HeldDirectory& held);

// The verification above, and every database file recorded here still has its identity.
Result<void> check_transaction_guard(const HeldDirectory& held);

// Opens "." beneath the descriptor and flushes it.
Result<void> sync_held_directory(int dirfd);

// The live hold with this key, for the records file layer; null when none.
HeldDirectoryRef find_held_directory(std::string_view key);

}  // namespace vss::core::records
