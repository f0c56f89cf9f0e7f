#include "core/records/held_directory.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "core/error/system_failure.hpp"
#include "core/fs/descriptor_path.hpp"
#include "core/records/records_vfs.hpp"
#include "core/sys/hand_over.hpp"

namespace vss::core::records {

namespace {

// The process-wide registry of held directories. Its mutex is taken only briefly and
// never while a file is opened or locked.
struct Registry {
    std::mutex mutex;
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    std::uint64_t counter = 0;
    std::map<std::string, std::weak_ptr<HeldDirectory>, std::less<>> keys;
};

Registry& registry() {
    // Never destroyed, so a hold released during exit still finds it.
    static Registry* instance = new Registry;
    return *instance;
}

std::pair<std::uint64_t, std::uint64_t> as_pair(const Identity& identity) {
    return {identity.device, identity.inode};
}

std::unexpected<ProviderError> inconsistent(std::optional<std::string> source = std::nullopt) {
    return std::unexpected(metadata_inconsistent_error(std::move(source)));
}

std::unexpected<MetadataFault> changed() {
    return std::unexpected(MetadataFault{std::string(METADATA_CHANGED_SOURCE)});
}

std::unexpected<MetadataFault> fault(const sys::SysError& error) {
    return std::unexpected(MetadataFault{error.text()});
}

// Asks again for the exclusive lock while another holder keeps it, for at most
// READER_WAIT_NANOS, a little longer between each asking.
sys::SysResult<void> lock_once_readers_let_go(int lock_fd) {
    const std::int64_t until = sys::monotonic_nanos() + READER_WAIT_NANOS;
    std::int64_t pause = 1'000'000;
    while (true) {
        auto locked = sys::flock(lock_fd, LOCK_EX | LOCK_NB, RECORDS_LOCK_NAME);
        if (locked || locked.error().err != EWOULDBLOCK) return locked;
        const std::int64_t left = until - sys::monotonic_nanos();
        if (left <= 0) return locked;
        sys::sleep_nanos(std::min(pause, left));
        pause = std::min<std::int64_t>(pause * 2, 50'000'000);
    }
}

}  // namespace

ProviderError metadata_inconsistent_error(std::optional<std::string> source) {
    return make_error(ProviderErrorKind::recovery_required, std::string(METADATA_INCONSISTENT_MESSAGE),
                      std::move(source));
}

bool is_plain_metadata_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= 0 &&
           static_cast<std::uint64_t>(st.st_size) <= METADATA_FILE_LIMIT;
}

MetadataResult<std::optional<struct stat>> check_held_identity(int dirfd, const std::string& name) {
    auto st = sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW);
    if (!st) {
        if (st.error().not_found()) return std::optional<struct stat>();
        return fault(st.error());
    }
    if (!is_plain_metadata_file(*st)) return changed();
    return std::optional<struct stat>(*st);
}

HeldDirectory::~HeldDirectory() {
    if (lock_) (void)sys::flock(lock_.get(), LOCK_UN, RECORDS_LOCK_NAME);
    parent_.reset();
    directory_.reset();
    lock_.reset();
    {
        std::lock_guard guard(files_mutex_);
        files_.clear();
    }
    if (registered_) {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        auto it = r.keys.find(key_);
        if (it != r.keys.end() && it->second.expired()) r.keys.erase(it);
        r.identities.erase(as_pair(registered_identity_));
    }
}

std::optional<Identity> HeldDirectory::recorded_file(const std::string& file) const {
    std::lock_guard guard(files_mutex_);
    auto it = files_.find(file);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

void HeldDirectory::record_file(const std::string& file, const Identity& identity) {
    std::lock_guard guard(files_mutex_);
    files_[file] = identity;
}

void HeldDirectory::forget_file(const std::string& file) {
    std::lock_guard guard(files_mutex_);
    files_.erase(file);
}

std::map<std::string, Identity> HeldDirectory::recorded_files() const {
    std::lock_guard guard(files_mutex_);
    return files_;
}

Result<HeldDirectoryRef> hold_metadata_directory(int parent_fd, const std::string& name, sys::UniqueFd directory,
                                                 bool writable, ReaderWait wait) {
    if (name.find_first_of("/:\\") != std::string::npos) return inconsistent();
    if (auto registered = register_records_vfs(); !registered) return inconsistent(registered.error());

    auto first = sys::fstat(directory.get(), name);
    if (!first) return inconsistent(first.error().text());
    Identity registered_identity = software::identity_of(*first);

    // From here on the hold's destructor undoes whatever was done, on every failure.
    HeldDirectoryRef held(new HeldDirectory());
    held->name_ = name;
    held->writable_ = writable;
    held->directory_ = std::move(directory);
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        if (r.identities.contains(as_pair(registered_identity))) {
            return fail(ProviderErrorKind::lock_unavailable, std::string(METADATA_ALREADY_OPEN_MESSAGE));
        }
        if (r.counter == std::numeric_limits<std::uint64_t>::max()) return inconsistent();
        r.counter += 1;
        held->key_ = std::to_string(r.counter);
        r.identities.insert(as_pair(registered_identity));
        held->registered_identity_ = registered_identity;
        held->registered_ = true;
    }

    auto parent = sys::dup(parent_fd, 3);
    if (!parent) return inconsistent(parent.error().text());
    held->parent_ = std::move(*parent);

    auto second = sys::fstat(held->directory_fd(), name);
    if (!second) return inconsistent(second.error().text());
    held->directory_identity_ = software::identity_of(*second);

    auto found = check_held_identity(held->directory_fd(), std::string(RECORDS_LOCK_NAME));
    if (!found) return inconsistent(found.error().source);

    int flags = (writable ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK;
    auto lock = sys::openat(held->directory_fd(), std::string(RECORDS_LOCK_NAME), flags, 0600);
    if (!lock) {
        // The system refusing the file (no inode left, no permission) is that step's failure,
        // named; a link or a vanished file at the name is the shape that changed.
        const int err = lock.error().err;
        if (err == ELOOP || err == ENOENT) return inconsistent(lock.error().text());
        const std::string step = writable && !*found ? "cannot create " : "cannot open ";
        return std::unexpected(system_failure(ProviderErrorKind::recovery_required,
                                              step + path_below(held->directory_fd(), RECORDS_LOCK_NAME),
                                              lock.error()));
    }
    held->lock_ = std::move(*lock);

    auto opened = sys::fstat(held->lock_fd(), RECORDS_LOCK_NAME);
    if (!opened) return inconsistent(opened.error().text());
    if (!S_ISREG(opened->st_mode) || opened->st_nlink != 1 || opened->st_size != 0) return inconsistent();
    held->lock_identity_ = software::identity_of(*opened);
    if (*found && software::identity_of(**found) != held->lock_identity_) return inconsistent();
    // A lock this run made as root is the owner's; one of root's it did not make is refused.
    if (writable) {
        if (auto handed = sys::hand_over_found(held->lock_fd(), RECORDS_LOCK_NAME); !handed) {
            return std::unexpected(system_failure(ProviderErrorKind::state_unavailable,
                                                  "cannot open lock file " +
                                                      path_below(held->directory_fd(), RECORDS_LOCK_NAME),
                                                  handed.error()));
        }
    }

    auto locked = sys::flock(held->lock_fd(), (writable ? LOCK_EX : LOCK_SH) | LOCK_NB, RECORDS_LOCK_NAME);
    if (!locked && writable && wait == ReaderWait::briefly) locked = lock_once_readers_let_go(held->lock_fd());
    if (!locked) {
        return fail(ProviderErrorKind::lock_unavailable, std::string(METADATA_HELD_ELSEWHERE_MESSAGE),
                    locked.error().text());
    }

    if (auto verified = verify_held_directory(*held); !verified) return inconsistent(verified.error().source);
    // Only a lock file this hold created is a new name to make durable. Any other name
    // the directory holds may be one an interrupted run left unflushed, so the hold is
    // left "not flushed": the first file flush of a transaction flushes the directory too.
    if (writable && !*found) {
        VSS_TRY_VOID(sync_held_directory(held->directory_fd()));
        held->note_entries_flushed();
    }

    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    r.keys[held->key_] = held;
    return held;
}

MetadataResult<void> verify_held_directory(const HeldDirectory& held) {
    // The name's own status, not followed: a link, a file or another directory put in the
    // held directory's place shows another device and inode. It runs before every call of
    // the records file layer, so it is one lookup rather than an open, a status and a close.
    auto dir_status = sys::fstatat(held.parent_fd(), held.name(), AT_SYMLINK_NOFOLLOW);
    if (!dir_status) return fault(dir_status.error());
    if (!S_ISDIR(dir_status->st_mode) || software::identity_of(*dir_status) != held.directory_identity()) {
        return changed();
    }

    auto by_name = sys::fstatat(held.directory_fd(), std::string(RECORDS_LOCK_NAME), AT_SYMLINK_NOFOLLOW);
    if (!by_name) return fault(by_name.error());
    auto open_lock = sys::fstat(held.lock_fd(), RECORDS_LOCK_NAME);
    if (!open_lock) return fault(open_lock.error());
    if (software::identity_of(*open_lock) != held.lock_identity() ||
        software::identity_of(*by_name) != held.lock_identity() || !S_ISREG(open_lock->st_mode) ||
        open_lock->st_nlink != 1 || open_lock->st_size != 0 || by_name->st_size != 0) {
        return changed();
    }
    return {};
}

Result<void> check_transaction_guard(const HeldDirectory& held) {
    if (auto verified = verify_held_directory(held); !verified) return inconsistent(verified.error().source);
    for (const auto& [file, identity] : held.recorded_files()) {
        auto st = sys::fstatat(held.directory_fd(), file, AT_SYMLINK_NOFOLLOW);
        if (!st) {
            if (st.error().not_found()) return inconsistent();
            return inconsistent(st.error().text());
        }
        if (!is_plain_metadata_file(*st) || software::identity_of(*st) != identity) return inconsistent();
    }
    return {};
}

Result<void> sync_held_directory(int dirfd) {
    if (auto synced = sys::fsync_directory(dirfd, "."); !synced) return inconsistent(synced.error().text());
    return {};
}

HeldDirectoryRef find_held_directory(std::string_view key) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    auto it = r.keys.find(key);
    if (it == r.keys.end()) return nullptr;
    return it->second.lock();
}

}  // namespace vss::core::records
