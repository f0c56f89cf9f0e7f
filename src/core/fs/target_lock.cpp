#include "core/fs/target_lock.hpp"

#include "core/error/system_failure.hpp"
#include "core/fs/another_run.hpp"
#include "core/fs/lock_registry.hpp"
#include "core/fs/path.hpp"
#include "core/sys/file_attributes.hpp"

namespace vss::core {

namespace {

const std::string LOCK_NAME(TARGET_LOCK_FILE_NAME);

bool is_single_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// The control directory `name` opened beneath its parent, never following a link there: a
// path as long as the system takes for the directory is enough, however long the names
// below it make theirs.
sys::SysResult<sys::UniqueFd> open_control_directory(const std::string& parent, const std::string& name,
                                                     const std::string& control_dir) {
    auto parent_fd = sys::open(parent.empty() ? "." : parent, O_PATH | O_DIRECTORY);
    if (!parent_fd) return std::unexpected(parent_fd.error());
    return sys::openat(parent_fd->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, control_dir);
}

// Opens the lock file beneath the control directory without following links, with
// `flags` (and O_NONBLOCK, O_NOFOLLOW). A failed system call is "cannot open lock file {}:
// {reason}"; `nothing_there`, when given, is set where that was because nothing a lock could
// be taken on stands there (no such entry, or a link or a non-directory at a name).
Result<sys::UniqueFd> open_lock_file(const std::string& control_dir, const std::string& lock_path, int flags,
                                     bool* nothing_there = nullptr) {
    const std::string message = "cannot open lock file " + lock_path;
    auto parent = parent_path(control_dir);
    if (!parent) return fail(ProviderErrorKind::state_unavailable, message, "control directory has no parent");
    auto name = file_name(control_dir);
    if (!name) return fail(ProviderErrorKind::state_unavailable, message, "control directory has no name");
    auto failed = [&](const sys::SysError& err) {
        if (nothing_there != nullptr) *nothing_there = err.absent() || err.err == ELOOP;
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
    };
    auto dir = open_control_directory(*parent, *name, control_dir);
    if (!dir) return failed(dir.error());
    auto fd = sys::openat(dir->get(), LOCK_NAME, flags | O_NONBLOCK | O_NOFOLLOW, 0600, lock_path);
    if (!fd) return failed(fd.error());
    return std::move(*fd);
}

}  // namespace

TargetLock::TargetLock(std::string path, dev_t device, ino_t inode, sys::UniqueFd fd)
    : path_(std::move(path)), device_(device), inode_(inode), fd_(std::move(fd)) {}

TargetLock& TargetLock::operator=(TargetLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        fd_ = std::move(other.fd_);
    }
    return *this;
}

TargetLock::~TargetLock() { release(); }

void TargetLock::release() {
    if (!fd_.valid()) return;
    // The probes' lock goes first: whoever takes the flock next can then take it too.
    (void)sys::ofd_lock(fd_.get(), F_UNLCK, path_);
    (void)sys::flock(fd_.get(), LOCK_UN, path_);
    release_lock(path_);
    fd_.reset();
}

namespace {

struct TakenLock {
    std::string path;
    dev_t device;
    ino_t inode;
    sys::UniqueFd fd;
};

// acquire_target_lock, with `held_elsewhere` the refusal of a lock another process holds.
template <class Refusal>
Result<TakenLock> acquire_lock(const std::string& control_dir, const Refusal& held_elsewhere) {
    std::string lock_path = join_path(control_dir, TARGET_LOCK_FILE_NAME);
    if (!register_lock_path(lock_path)) {
        return fail(ProviderErrorKind::lock_unavailable, "this process already holds " + lock_path);
    }
    auto refuse = [&](ProviderErrorKind kind, std::string message, std::string source) {
        release_lock(lock_path);
        return fail(kind, std::move(message), std::move(source));
    };

    auto fd = open_lock_file(control_dir, lock_path, O_RDWR | O_CREAT);
    if (!fd) {
        release_lock(lock_path);
        return std::unexpected(std::move(fd).error());
    }
    auto st = sys::fstat(fd->get(), lock_path);
    if (!st) {
        release_lock(lock_path);
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot open lock file " + lock_path, st.error()));
    }
    if (S_ISREG(st->st_mode) && st->st_nlink != 1) {
        release_lock(lock_path);
        return lock_sharing_its_file(lock_path, st->st_nlink);
    }
    if (!is_single_regular_file(*st)) {
        return refuse(ProviderErrorKind::state_unavailable, "cannot open lock file " + lock_path,
                      "lock is not a regular file");
    }
    // A lock this run made as root is the tree owner's; one of root's it did not make is refused.
    if (auto handed = sys::hand_over_found(fd->get(), lock_path); !handed) {
        release_lock(lock_path);
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot open lock file " + lock_path, handed.error()));
    }
    // Any account that can open the lock file can hold it and so refuse every writer.
    if ((st->st_mode & 077) != 0) {
        if (auto m = sys::restrict_found_mode(fd->get(), *st, st->st_mode & 07700, lock_path); !m) {
            release_lock(lock_path);
            return std::unexpected(
                system_failure(ProviderErrorKind::state_unavailable, "cannot open lock file " + lock_path, m.error()));
        }
    }
    if (auto locked = sys::flock(fd->get(), LOCK_EX | LOCK_NB, lock_path); !locked) {
        release_lock(lock_path);
        return std::unexpected(held_elsewhere(lock_path, locked.error(), *st));
    }
    // Only a holder releasing at this moment keeps it; one that the file system does not
    // keep leaves the hold unseen by the probes and changes nothing else.
    if (auto marked = sys::ofd_lock(fd->get(), F_WRLCK, lock_path);
        !marked && (marked.error().err == EAGAIN || marked.error().err == EACCES)) {
        release_lock(lock_path);
        return std::unexpected(held_elsewhere(lock_path, marked.error(), *st));
    }
    return TakenLock{std::move(lock_path), st->st_dev, st->st_ino, std::move(*fd)};
}

}  // namespace

Result<TargetLock> acquire_target_lock(const std::string& control_dir) {
    VSS_TRY(TakenLock taken, acquire_lock(control_dir, [](const std::string& lock_path, const sys::SysError& err,
                                                           const struct stat&) {
        return ProviderError{ProviderErrorKind::lock_unavailable, "another process holds " + lock_path, err.text()};
    }));
    return TargetLock(std::move(taken.path), taken.device, taken.inode, std::move(taken.fd));
}

Result<TargetLock> acquire_target_lock(const std::string& control_dir, ProviderError held_elsewhere) {
    VSS_TRY(TakenLock taken, acquire_lock(control_dir, [&](const std::string&, const sys::SysError&,
                                                           const struct stat&) { return std::move(held_elsewhere); }));
    return TargetLock(std::move(taken.path), taken.device, taken.inode, std::move(taken.fd));
}

Result<TargetLock> acquire_target_lock(const std::string& control_dir, ChangingPlace changing) {
    VSS_TRY(TakenLock taken,
            acquire_lock(control_dir, [&](const std::string&, const sys::SysError&, const struct stat& lock_file) {
                return another_run_changing(changing.place, flock_holder(lock_file));
            }));
    return TargetLock(std::move(taken.path), taken.device, taken.inode, std::move(taken.fd));
}

std::optional<int> lock_holder(const std::string& control_dir) {
    const std::string lock_path = join_path(control_dir, TARGET_LOCK_FILE_NAME);
    auto fd = open_lock_file(control_dir, lock_path, O_RDONLY);
    if (!fd) return std::nullopt;
    auto st = sys::fstat(fd->get(), lock_path);
    if (!st || !is_single_regular_file(*st)) return std::nullopt;
    return flock_holder(*st);
}

Result<bool> lock_held_by_another_process(const std::string& control_dir) {
    const std::string lock_path = join_path(control_dir, TARGET_LOCK_FILE_NAME);
    if (is_lock_path_registered(lock_path)) return false;
    bool nothing_there = false;
    auto fd = open_lock_file(control_dir, lock_path, O_RDONLY, &nothing_there);
    if (!fd) {
        if (nothing_there) return false;
        return std::unexpected(std::move(fd).error());
    }
    auto st = sys::fstat(fd->get(), lock_path);
    if (!st) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot open lock file " + lock_path, st.error()));
    }
    if (!is_single_regular_file(*st)) return false;
    auto held = sys::ofd_write_locked_elsewhere(fd->get(), lock_path);
    if (!held) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot open lock file " + lock_path, held.error()));
    }
    return *held;
}

std::unexpected<ProviderError> lock_sharing_its_file(const std::string& lock_path, nlink_t links) {
    return fail(ProviderErrorKind::state_unavailable,
                "cannot open lock file " + lock_path + ": it has " + std::to_string(links) +
                    " hard links, so another file shares it; remove it and the next run makes it anew",
                "lock has more than one link");
}

Result<TargetLock> carry_target_lock(TargetLock lock, const std::string& control_dir) {
    std::string lock_path = join_path(control_dir, TARGET_LOCK_FILE_NAME);
    if (!register_lock_path(lock_path)) {
        return fail(ProviderErrorKind::lock_unavailable, "this process already holds " + lock_path);
    }
    TargetLock carried(std::move(lock_path), lock.device_, lock.inode_, std::move(lock.fd_));
    // The old name's registry entry goes; the descriptor, and with it the lock, stays.
    release_lock(lock.path_);
    VSS_TRY_VOID(verify_held_lock(carried));
    return carried;
}

Result<void> verify_held_lock(const TargetLock& lock) {
    auto replaced = [](std::string source) {
        return fail(ProviderErrorKind::state_unavailable, "the prefix writer lock was replaced", std::move(source));
    };
    auto control_dir = parent_path(lock.path());
    if (!control_dir) return replaced("lock has no parent");
    auto parent = parent_path(*control_dir);
    auto name = file_name(*control_dir);
    if (!parent || !name) return replaced("lock has no parent");
    auto dir = open_control_directory(*parent, *name, *control_dir);
    if (!dir) return replaced(dir.error().text());
    auto st = sys::fstatat(dir->get(), LOCK_NAME, AT_SYMLINK_NOFOLLOW, lock.path());
    if (!st) return replaced(st.error().text());
    if (!is_single_regular_file(*st) || st->st_dev != lock.device() || st->st_ino != lock.inode()) {
        return replaced("the held lock entry changed");
    }
    return {};
}

}  // namespace vss::core
