/*
 * Serves SQLite's file calls for a records store from a directory this process already holds.
 * register_records_vfs installs the layer once; a connection then opens the name from
 * records_database_name, whose first part is a hold's key, and resolve_records_vfs_path turns it
 * back into that hold. Reads, writes and the other calls that touch a file first verify the hold,
 * its records.lock and the file's device and inode, so a swapped file or directory ends in an
 * error. The hold carries the recorded identities and the "directory flushed" mark that open, sync
 * and delete share. The first failed system call is kept per thread, beside SQLite's bare result
 * code, until it is taken or forgotten.
 */
#include "core/records/records_vfs.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <utility>

#include "core/fs/descriptor_path.hpp"
#include "core/sys/hand_over.hpp"

namespace vss::core::records {

namespace {

// One open database or journal. SQLite gives us a slot of sizeof(RecordsVfsFile) bytes;
// the C++ state lives behind a pointer so the slot stays a plain C structure.
struct OpenFile {
    std::string name;
    HeldDirectoryRef held;  // keeps the directory held while the file is open
    sys::UniqueFd fd;
    // Device and inode when the file was opened; check_open_file_identity compares both the
    // descriptor and the name with it.
    Identity identity;
    bool read_only = true;
};

// `base` has to stay the first member: SQLite passes a sqlite3_file pointer, and the methods cast
// it straight to this type.
struct RecordsVfsFile {
    sqlite3_file base;
    OpenFile* file;
};

constexpr std::array<unsigned char, 8> JOURNAL_MAGIC = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr int SECTOR_SIZE = 4096;
// Names are a key, a slash and a file name, so the longest has 20 digits + 1 + 23 characters of
// "records.sqlite3-journal" = 44, far below this.
constexpr int MAX_PATHNAME = 512;

// Set by register_once as its last step; until then live() treats every slot as closed.
bool layer_registered = false;

// The first system call of the layer that failed since the last forget, on this thread.
thread_local std::optional<sys::SysError> failed_call;

// Keeps a failed call, its path made the file's below the held directory (`dirfd`; the
// directory itself when the call named none), unless one is kept already.
void note(int dirfd, const sys::SysError& error, std::string_view file) {
    // ELOOP and ENOTDIR mean something of another shape stands at the name, which is a changed
    // directory and not the system refusing a call, so they are not kept.
    if (failed_call || error.err == ELOOP || error.err == ENOTDIR) return;
    failed_call = error;
    failed_call->path = path_below(dirfd, file);
}

// A failed call on an open file of the layer.
template <class T>
bool noted(const sys::SysResult<T>& result, const OpenFile& file) {
    if (!result) note(file.held->directory_fd(), result.error(), file.name);
    return result.has_value();
}

// Looked up once and remembered. The layer is registered without becoming the default, so this
// never leads back to the layer itself.
sqlite3_vfs* default_vfs() {
    static sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

std::unexpected<MetadataFault> changed() {
    return std::unexpected(MetadataFault{std::string(METADATA_CHANGED_SOURCE)});
}

std::unexpected<MetadataFault> fault(const sys::SysError& error) {
    return std::unexpected(MetadataFault{error.text()});
}

// The WAL and shared-memory names are accepted only so that records_vfs_access can answer for
// them; records_vfs_open and records_vfs_delete turn them down.
bool is_accepted_name(std::string_view name) {
    return name == RECORDS_DATABASE_NAME || name == RECORDS_JOURNAL_NAME || name == RECORDS_WAL_NAME ||
           name == RECORDS_SHM_NAME;
}

// The live file behind a slot, or null (closed slot, or the layer not registered).
OpenFile* live(sqlite3_file* slot) {
    if (!layer_registered || slot == nullptr) return nullptr;
    return reinterpret_cast<RecordsVfsFile*>(slot)->file;
}

// Three identities must agree: the one kept at open, the descriptor's now, and the name's now. If
// the file is renamed away and another put in its place, the descriptor still shows the old inode
// but the name shows the new one, so the result is "changed". A name that has vanished counts as
// changed too.
MetadataResult<void> check_open_file_identity(OpenFile& file) {
    VSS_TRY(std::optional<struct stat> by_name, check_metadata_file_identity(*file.held, file.name));
    if (!by_name) return changed();
    auto open_status = sys::fstat(file.fd.get(), file.name);
    if (!noted(open_status, file)) return fault(open_status.error());
    Identity open_identity = software::identity_of(*open_status);
    if (!is_plain_metadata_file(*open_status) || open_identity != file.identity ||
        open_identity != software::identity_of(*by_name)) {
        return changed();
    }
    return {};
}

// Every file method starts here: a live file whose hold and identity still check out.
OpenFile* checked(sqlite3_file* slot, int& rc) {
    // A slot without a file is a misuse and gives SQLITE_INTERNAL; a failed identity check gives
    // SQLITE_IOERR. `rc` is written on every path, so callers can return it whenever the result is
    // null.
    OpenFile* file = live(slot);
    if (file == nullptr) {
        rc = SQLITE_INTERNAL;
        return nullptr;
    }
    if (!check_open_file_identity(*file)) {
        rc = SQLITE_IOERR;
        return nullptr;
    }
    rc = SQLITE_OK;
    return file;
}

// Uses live(), not checked(), so a file whose identity no longer matches can still be closed.
// Deleting the OpenFile also drops its reference to the hold, and if that was the last one,
// records.lock is released here.
int records_vfs_close(sqlite3_file* slot) {
    OpenFile* file = live(slot);
    if (file == nullptr) return SQLITE_INTERNAL;
    reinterpret_cast<RecordsVfsFile*>(slot)->file = nullptr;
    delete file;
    return SQLITE_OK;
}

int records_vfs_read(sqlite3_file* slot, void* buffer, int amount, sqlite3_int64 offset) {
    int rc;
    OpenFile* file = checked(slot, rc);
    if (!file) return rc;
    if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
    auto* out = static_cast<char*>(buffer);
    // SQLite requires the part of the buffer a short read did not fill to be zero. Reading 4096
    // bytes at offset 0 of a 100-byte file leaves 100 bytes of data, 3996 zeros and
    // SQLITE_IOERR_SHORT_READ.
    std::memset(out, 0, static_cast<std::size_t>(amount));
    auto done = sys::pread_full(file->fd.get(), out, static_cast<std::size_t>(amount), static_cast<off_t>(offset),
                                file->name);
    if (!noted(done, *file)) return SQLITE_IOERR;
    if (*done < static_cast<std::size_t>(amount)) return SQLITE_IOERR_SHORT_READ;
    return SQLITE_OK;
}

int records_vfs_write(sqlite3_file* slot, const void* data, int amount, sqlite3_int64 offset) {
    int rc;
    OpenFile* file = checked(slot, rc);
    if (!file) return rc;
    if (amount < 0 || offset < 0) return SQLITE_IOERR_WRITE;
    // Both numbers are known to be non-negative here, so the unsigned sum cannot wrap. A 4096-byte
    // write at 268431360 ends exactly at the limit and passes; one byte further is refused. A
    // larger file would fail is_plain_metadata_file at the next check.
    if (file->read_only || static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount) > METADATA_FILE_LIMIT) {
        return SQLITE_IOERR;
    }
    std::string_view bytes(static_cast<const char*>(data), static_cast<std::size_t>(amount));
    if (!noted(sys::pwrite_all(file->fd.get(), bytes, static_cast<off_t>(offset), file->name), *file)) {
        return SQLITE_IOERR;
    }
    return SQLITE_OK;
}

int records_vfs_truncate(sqlite3_file* slot, sqlite3_int64 size) {
    int rc;
    OpenFile* file = checked(slot, rc);
    if (!file) return rc;
    if (size < 0) return SQLITE_IOERR_TRUNCATE;
    // The limit matters here as well, because ftruncate can lengthen a file.
    if (file->read_only || static_cast<std::uint64_t>(size) > METADATA_FILE_LIMIT) return SQLITE_IOERR;
    if (!noted(sys::ftruncate(file->fd.get(), static_cast<off_t>(size), file->name), *file)) return SQLITE_IOERR;
    return SQLITE_OK;
}

int records_vfs_sync(sqlite3_file* slot, int /*flags*/) {
    int rc;
    OpenFile* file = checked(slot, rc);
    if (!file) return rc;
    if (file->read_only) return SQLITE_READONLY;
    if (!noted(sys::fsync(file->fd.get(), file->name), *file)) return SQLITE_IOERR;
    // The file's own name was flushed into the directory when it was made, and nothing of
    // the directory has changed since its last flush: flushing it again would wait on the
    // device for nothing (three times a transaction).
    HeldDirectory& held = *file->held;
    // Skipping the flush must not skip the check that the hold still stands after the file's
    // fsync; the other branch verifies inside sync_verified_held_directory.
    if (held.entries_flushed()) return verify_held_directory(held) ? SQLITE_OK : SQLITE_IOERR;
    if (!sync_verified_held_directory(held)) return SQLITE_IOERR;
    return SQLITE_OK;
}

int records_vfs_file_size(sqlite3_file* slot, sqlite3_int64* size) {
    int rc;
    OpenFile* file = checked(slot, rc);
    if (!file) return rc;
    auto st = sys::fstat(file->fd.get(), file->name);
    if (!noted(st, *file)) return SQLITE_IOERR;
    if (st->st_size < 0) return SQLITE_IOERR_FSTAT;
    *size = static_cast<sqlite3_int64>(st->st_size);
    return SQLITE_OK;
}

// Takes no lock on the file: records.lock, held exclusively by a writer or shared by readers for
// as long as the hold lives, already keeps them apart. The call only checks identity and that a
// read-only file asks for no more than a shared lock.
int records_vfs_lock(sqlite3_file* slot, int level) {
    int rc;
    OpenFile* file = checked(slot, rc);
    if (!file) return rc;
    if (file->read_only && level != SQLITE_LOCK_SHARED) return SQLITE_READONLY;
    return SQLITE_OK;
}

int records_vfs_unlock(sqlite3_file* slot, int /*level*/) {
    return live(slot) ? SQLITE_OK : SQLITE_INTERNAL;
}

// Nobody else can be writing while this hold has records.lock, so the answer is always 0. SQLite
// relies on it when it finds a journal: with no reserved lock elsewhere, the journal may be a
// leftover that needs rolling back.
int records_vfs_check_reserved_lock(sqlite3_file* slot, int* reserved) {
    if (!live(slot)) return SQLITE_INTERNAL;
    *reserved = 0;
    return SQLITE_OK;
}

int records_vfs_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int records_vfs_sector_size(sqlite3_file*) { return SECTOR_SIZE; }
// Promises nothing about the device, such as atomic writes or safe appends, so SQLite leaves out
// none of the steps it would skip on such a promise.
int records_vfs_device_characteristics(sqlite3_file*) { return 0; }
// Shared memory is refused here and in the lock and unmap calls below, and records_vfs_open
// refuses the WAL file, so the store cannot be run in WAL mode through this layer.
int records_vfs_shm_map(sqlite3_file*, int, int, int, void volatile**) { return SQLITE_READONLY_CANTINIT; }
int records_vfs_shm_lock(sqlite3_file*, int, int, int) { return SQLITE_IOERR; }
void records_vfs_shm_barrier(sqlite3_file*) {}
int records_vfs_shm_unmap(sqlite3_file*, int) { return SQLITE_IOERR; }
// A null page with SQLITE_OK tells SQLite that nothing is mapped, so it falls back to
// records_vfs_read, where the identity checks are made.
int records_vfs_fetch(sqlite3_file*, sqlite3_int64, int, void** page) {
    *page = nullptr;
    return SQLITE_OK;
}
int records_vfs_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Version 3 tells SQLite that the shared-memory and fetch members are present. The entries are
// positional and must keep the order of sqlite3_io_methods.
const sqlite3_io_methods FILE_METHODS = {
    3,
    records_vfs_close,
    records_vfs_read,
    records_vfs_write,
    records_vfs_truncate,
    records_vfs_sync,
    records_vfs_file_size,
    records_vfs_lock,
    records_vfs_unlock,
    records_vfs_check_reserved_lock,
    records_vfs_file_control,
    records_vfs_sector_size,
    records_vfs_device_characteristics,
    records_vfs_shm_map,
    records_vfs_shm_lock,
    records_vfs_shm_barrier,
    records_vfs_shm_unmap,
    records_vfs_fetch,
    records_vfs_unfetch,
};

enum class OpenKind { main_db, main_journal, other };

// In SQLite's own order of the kinds; only the two main kinds are ever accepted.
OpenKind classify(int flags) {
    if (flags & SQLITE_OPEN_MAIN_DB) return OpenKind::main_db;
    if (flags & SQLITE_OPEN_MAIN_JOURNAL) return OpenKind::main_journal;
    return OpenKind::other;
}

int records_vfs_open(sqlite3_vfs*, sqlite3_filename path, sqlite3_file* slot, int flags, int* out_flags) {
    auto* record = reinterpret_cast<RecordsVfsFile*>(slot);
    // SQLite calls xClose even after a failed open if pMethods is set. It stays null until the
    // very end, so each early return leaves nothing for SQLite to close.
    record->base.pMethods = nullptr;
    record->file = nullptr;
    if (path == nullptr) return SQLITE_CANTOPEN;  // a temporary file
    auto resolved = resolve_records_vfs_path(path);
    if (!resolved) return SQLITE_IOERR;
    HeldDirectory& held = *resolved->held;
    const std::string& name = resolved->file;

    OpenKind kind = classify(flags);
    // Kind and name must agree: the journal's name opened as a main database is refused, and so is
    // any other kind of file under an accepted name.
    bool accepted = (kind == OpenKind::main_db && name == RECORDS_DATABASE_NAME) ||
                    (kind == OpenKind::main_journal && name == RECORDS_JOURNAL_NAME);
    bool read_write = (flags & SQLITE_OPEN_READWRITE) != 0;
    if (!accepted || (flags & SQLITE_OPEN_DELETEONCLOSE) || (read_write && !held.writable())) {
        return SQLITE_CANTOPEN;
    }

    auto existing = check_metadata_file_identity(held, name);
    if (!existing) return SQLITE_IOERR;
    bool absent = !existing->has_value();

    int open_flags = O_RDONLY;
    bool creating = false;
    if (read_write) {
        open_flags = O_RDWR;
        // Creation always goes with O_EXCL, so a file that appears after the lookup makes the open
        // fail instead of being taken over. Read-write with CREATE on a file that exists opens it
        // as it is, and `creating` stays false.
        if ((flags & SQLITE_OPEN_EXCLUSIVE) || ((flags & SQLITE_OPEN_CREATE) && absent)) {
            open_flags |= O_CREAT | O_EXCL;
            creating = true;
            // Marked before the open, so if a later step fails after the file was made, the next
            // sync still flushes the directory.
            held.note_entries_changed();
        }
    }
    // Non-blocking, so a pipe put in the file's place after the lookup cannot stall us.
    auto fd = sys::openat(held.directory_fd(), name, open_flags | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) {
        note(held.directory_fd(), fd.error(), name);
        return SQLITE_CANTOPEN;
    }
    auto st = sys::fstat(fd->get(), name);
    // The descriptor must belong to the file the lookup saw; with no file at the lookup there is
    // no earlier identity to compare.
    if (!st || !is_plain_metadata_file(*st) ||
        (!absent && software::identity_of(*st) != software::identity_of(**existing))) {
        return SQLITE_IOERR;
    }
    // A store this run made as root is the prefix owner's; one of root's it did not make is refused.
    if (read_write && !creating) {
        if (auto handed = sys::hand_over_found(fd->get(), name); !handed) {
            note(held.directory_fd(), handed.error(), name);
            return SQLITE_IOERR;
        }
    }

    auto* file = new OpenFile{name, resolved->held, std::move(*fd), software::identity_of(*st), !read_write};
    // For a file just created, this check is also what records its identity in the hold; a new
    // journal is empty, so its header reads as zeros and passes. The directory flush then makes
    // the new name durable before SQLite writes anything to the file.
    if (!check_open_file_identity(*file) || (creating && !sync_verified_held_directory(held))) {
        delete file;
        return SQLITE_IOERR;
    }
    record->file = file;
    record->base.pMethods = &FILE_METHODS;
    if (out_flags) *out_flags = flags | (file->read_only ? SQLITE_OPEN_READONLY : 0);
    return SQLITE_OK;
}

// Only the journal may be deleted, and only by a writer. In SQLite's delete journal mode its
// removal is what commits a transaction, so the directory is flushed whatever `sync_dir` says. A
// journal that is already gone counts as deleted.
int records_vfs_delete(sqlite3_vfs*, const char* path, int /*sync_dir*/) {
    if (path == nullptr) return SQLITE_INTERNAL;
    auto resolved = resolve_records_vfs_path(path);
    if (!resolved) return SQLITE_IOERR;
    HeldDirectory& held = *resolved->held;
    if (resolved->file != RECORDS_JOURNAL_NAME || !held.writable()) return SQLITE_IOERR_DELETE;
    auto existing = check_metadata_file_identity(held, resolved->file);
    if (!existing) return SQLITE_IOERR;
    if (!existing->has_value()) return SQLITE_OK;
    held.note_entries_changed();
    if (auto removed = sys::unlinkat(held.directory_fd(), resolved->file, 0); !removed) {
        note(held.directory_fd(), removed.error(), resolved->file);
        return SQLITE_IOERR;
    }
    // The next journal is a new file with another inode; with the old identity still recorded, it
    // would be taken for a swapped one, and check_transaction_guard would miss the deleted one.
    held.forget_file(resolved->file);
    if (!sync_verified_held_directory(held)) return SQLITE_IOERR;
    return SQLITE_OK;
}

// The kind of access asked for plays no part: every question is answered by whether a plain file
// with the expected identity exists.
int records_vfs_access(sqlite3_vfs*, const char* path, int /*kind*/, int* answer) {
    if (answer == nullptr) return SQLITE_IOERR_ACCESS;
    if (path == nullptr) return SQLITE_IOERR;
    auto resolved = resolve_records_vfs_path(path);
    if (!resolved) return SQLITE_IOERR;
    auto existing = check_metadata_file_identity(*resolved->held, resolved->file);
    if (!existing) return SQLITE_IOERR;
    if (!existing->has_value()) {
        *answer = 0;
        return SQLITE_OK;
    }
    // A WAL or shared-memory file beside the store is reported as an error and not as "exists", so
    // SQLite does not carry on as if it could use it.
    if (resolved->file == RECORDS_WAL_NAME || resolved->file == RECORDS_SHM_NAME) return SQLITE_IOERR;
    *answer = 1;
    return SQLITE_OK;
}

// The name is handed back unchanged, since its first part is a hold's key and no real directory.
// SQLite derives the journal's name from it: "7/records.sqlite3" becomes
// "7/records.sqlite3-journal", which resolves to the same hold.
int records_vfs_full_pathname(sqlite3_vfs*, const char* path, int size, char* out) {
    if (size <= 0) return SQLITE_INTERNAL;
    if (path == nullptr || !resolve_records_vfs_path(path)) return SQLITE_IOERR;
    std::size_t length = std::min(std::strlen(path), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, path, length);
    out[length] = '\0';
    return SQLITE_OK;
}

// The remaining file-system methods are the default file system's.
void* dl_open(sqlite3_vfs*, const char* name) { return default_vfs()->xDlOpen(default_vfs(), name); }
// These pass the default file system's own object, not the one received, because its methods may
// read their own fields from it.
void dl_error(sqlite3_vfs*, int size, char* out) { default_vfs()->xDlError(default_vfs(), size, out); }
void (*dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return default_vfs()->xDlSym(default_vfs(), handle, symbol);
}
void dl_close(sqlite3_vfs*, void* handle) { default_vfs()->xDlClose(default_vfs(), handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return default_vfs()->xRandomness(default_vfs(), size, out); }
int sleep_for(sqlite3_vfs*, int micros) { return default_vfs()->xSleep(default_vfs(), micros); }
int current_time(sqlite3_vfs*, double* now) { return default_vfs()->xCurrentTime(default_vfs(), now); }
int current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
    sqlite3_vfs* d = default_vfs();
    // A version 1 file system has no such member, so the check on iVersion must come before
    // reading it. The fallback turns days into milliseconds: half a day, 0.5 * 86400000, is
    // 43200000.
    if (d->iVersion >= 2 && d->xCurrentTimeInt64) return d->xCurrentTimeInt64(d, now);
    double days = 0;
    int rc = d->xCurrentTime(d, &days);
    *now = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

// Not const and of static lifetime: SQLite keeps the pointer after registration and links its list
// of file systems through pNext.
sqlite3_vfs RECORDS_VFS = {
    3,                               // iVersion
    sizeof(RecordsVfsFile),          // szOsFile
    MAX_PATHNAME,                    // mxPathname
    nullptr,                         // pNext
    RECORDS_VFS_NAME.data(),         // zName
    nullptr,                         // pAppData
    records_vfs_open,
    records_vfs_delete,
    records_vfs_access,
    records_vfs_full_pathname,
    dl_open,
    dl_error,
    dl_sym,
    dl_close,
    randomness,
    sleep_for,
    current_time,
    nullptr,  // xGetLastError: none
    current_time_int64,
    nullptr,  // no system-call overriding
    nullptr,
    nullptr,
};

std::expected<void, std::string> register_once() {
    if (auto refusal = check_sqlite_version(sqlite3_libversion_number())) return std::unexpected(*refusal);
    if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
        return std::unexpected(std::string("sqlite3 could not be initialised: ") + sqlite3_errstr(rc));
    }
    // The forwarding methods above use this pointer without a check, so the layer is not
    // registered without it.
    if (default_vfs() == nullptr) return std::unexpected(std::string("sqlite3 has no default file system"));
    // The 0 keeps this layer from becoming the default; only connections that ask for it by name
    // use it.
    if (int rc = sqlite3_vfs_register(&RECORDS_VFS, 0); rc != SQLITE_OK) {
        return std::unexpected(std::string("the records file layer could not be registered: ") + sqlite3_errstr(rc));
    }
    layer_registered = true;
    return {};
}

}  // namespace

std::expected<void, std::string> register_records_vfs() {
    // The static makes concurrent first callers wait for one attempt. A failure is remembered as
    // well: later calls return the same error and do not try again.
    static const std::expected<void, std::string> outcome = register_once();
    return outcome;
}

// Returns the text of the refusal, so an empty result means the version is accepted; the minimum
// itself passes.
std::optional<std::string> check_sqlite_version(int version_number) {
    if (version_number > MINIMUM_SQLITE_VERSION_NUMBER - 1) return std::nullopt;
    return "sqlite3 must be at least version " + std::to_string(MINIMUM_SQLITE_VERSION_NUMBER) + ", found version " +
           std::to_string(version_number);
}

std::string records_database_name(const HeldDirectory& held) {
    return held.key() + "/" + std::string(RECORDS_DATABASE_NAME);
}

// Splits at the last slash: "7/records.sqlite3" gives key "7" and the file name. A key whose hold
// has ended finds nothing and counts as changed. The reference returned keeps the hold alive for
// the length of the caller's work.
MetadataResult<ResolvedRecordsPath> resolve_records_vfs_path(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return changed();
    std::string_view file = path.substr(slash + 1);
    if (!is_accepted_name(file)) return changed();
    HeldDirectoryRef held = find_held_directory(path.substr(0, slash));
    if (!held) return changed();
    return ResolvedRecordsPath{std::move(held), std::string(file)};
}

// The first sight of a file records its identity, and every later look must find the same one: a
// database recorded with inode 11 that shows inode 12, or is missing, is "changed". A file never
// recorded may be absent, which gives an empty result and records nothing.
MetadataResult<std::optional<struct stat>> check_metadata_file_identity(HeldDirectory& held, const std::string& file) {
    VSS_TRY_VOID(verify_held_directory(held));
    VSS_TRY(std::optional<struct stat> found, check_held_identity(held.directory_fd(), file));
    if (std::optional<Identity> recorded = held.recorded_file(file)) {
        if (!found || software::identity_of(*found) != *recorded) return changed();
        return found;
    }
    if (!found) return found;
    Identity identity = software::identity_of(*found);
    // Comes before the recording, so a refused journal is not remembered and will be examined
    // again. Once recorded, a journal's header is not read here again.
    if (file == RECORDS_JOURNAL_NAME) VSS_TRY_VOID(check_journal_header(held, identity));
    held.record_file(file, identity);
    return found;
}

MetadataResult<void> check_journal_header(const HeldDirectory& held, const Identity& journal) {
    const std::string name(RECORDS_JOURNAL_NAME);
    auto fd = sys::openat(held.directory_fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) return fault(fd.error());
    auto st = sys::fstat(fd->get(), name);
    if (!st) return fault(st.error());
    if (!is_plain_metadata_file(*st) || software::identity_of(*st) != journal) return changed();

    std::array<unsigned char, 8> header{};  // a shorter file counts as zeros
    auto read = sys::pread_full(fd->get(), header.data(), header.size(), 0, name);
    if (!read) return fault(read.error());
    // All zeros covers a new, empty journal. A file holding only the first three magic bytes is
    // padded to d9 d5 05 00 00 00 00 00, matches neither pattern and is refused.
    if (header != std::array<unsigned char, 8>{} && header != JOURNAL_MAGIC) return changed();

    // Looked up once more after the read, so that the header judged belongs to the file still
    // standing at the name.
    auto again = sys::fstatat(held.directory_fd(), name, AT_SYMLINK_NOFOLLOW);
    if (!again) return fault(again.error());
    if (software::identity_of(*again) != journal) return changed();
    return {};
}

// Verifies first, so the directory flushed is the one still found beneath its parent. The mark is
// set only after a successful flush; when a creation or deletion has cleared it, a failure leaves
// it cleared and the next sync tries again.
MetadataResult<void> sync_verified_held_directory(HeldDirectory& held) {
    VSS_TRY_VOID(verify_held_directory(held));
    if (auto synced = sys::fsync_directory(held.directory_fd(), held.name()); !synced) {
        note(held.directory_fd(), synced.error(), {});
        return fault(synced.error());
    }
    held.note_entries_flushed();
    return {};
}

// Hands the kept failure over and clears it, making room for the next one. It has to be called on
// the thread that ran the SQLite call, since each thread keeps its own.
std::optional<sys::SysError> take_records_system_failure() { return std::exchange(failed_call, std::nullopt); }

// Called before an operation, it keeps an older failure from being taken for that operation's,
// because note() never replaces one already kept.
void forget_records_system_failure() { failed_call.reset(); }

}  // namespace vss::core::records
