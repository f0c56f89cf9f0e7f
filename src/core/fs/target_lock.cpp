#include "core/fs/target_lock.hpp"

#include "core/error/system_failure.hpp"
#include "core/fs/lock_registry.hpp"
#include "core/fs/path.hpp"
#include "core/sys/file_attributes.hpp"

namespace vss::core {

namespace {

const std::string LOCK_NAME(TARGET_LOCK_FILE_NAME);

bool is_single_regular_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Opens the lock file beneath the control directory without following links. A failed
// system call is "cannot open lock file {}: {reason}".
Result<sys::UniqueFd> open_lock_file(const std::string& control_dir, const std::string& lock_path) {
    const std::string message = "cannot open lock file " + lock_path;
    auto parent = parent_path(control_dir);
    if (!parent) return fail(ProviderErrorKind::state_unavailable, message, "control directory has no parent");
    auto name = file_name(control_dir);
    if (!name) return fail(ProviderErrorKind::state_unavailable, message, "control directory has no name");
    auto failed = [&](const sys::SysError& err) {
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
    };
    auto parent_fd = sys::open(parent->empty() ? "." : *parent, O_PATH | O_DIRECTORY);
    if (!parent_fd) return failed(parent_fd.error());
    auto dir = sys::openat(parent_fd->get(), *name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, control_dir);
    if (!dir) return failed(dir.error());
    auto fd = sys::openat(dir->get(), LOCK_NAME, O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW, 0600, lock_path);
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
    (void)sys::flock(fd_.get(), LOCK_UN, path_);
    release_lock(path_);
    fd_.reset();
}

Result<TargetLock> acquire_target_lock(const std::string& control_dir) {
    std::string lock_path = join_path(control_dir, TARGET_LOCK_FILE_NAME);
    if (!register_lock_path(lock_path)) {
        return fail(ProviderErrorKind::lock_unavailable, "this process already holds " + lock_path);
    }
    auto refuse = [&](ProviderErrorKind kind, std::string message, std::string source) {
        release_lock(lock_path);
        return fail(kind, std::move(message), std::move(source));
    };

    auto fd = open_lock_file(control_dir, lock_path);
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
    if (!is_single_regular_file(*st)) {
        return refuse(ProviderErrorKind::state_unavailable, "cannot open lock file " + lock_path,
                      "lock is not a regular file");
    }
    // Any account that can open the lock file can hold it and so refuse every writer.
    if ((st->st_mode & 077) != 0 && (st->st_uid == sys::effective_user() || sys::effective_user() == 0)) {
        if (auto m = sys::fchmod(fd->get(), st->st_mode & 07700, lock_path); !m) {
            release_lock(lock_path);
            return std::unexpected(
                system_failure(ProviderErrorKind::state_unavailable, "cannot open lock file " + lock_path, m.error()));
        }
    }
    if (auto locked = sys::flock(fd->get(), LOCK_EX | LOCK_NB, lock_path); !locked) {
        return refuse(ProviderErrorKind::lock_unavailable, "another process holds " + lock_path, locked.error().text());
    }
    return TargetLock(std::move(lock_path), st->st_dev, st->st_ino, std::move(*fd));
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
    auto parent = parent_path(lock.path());
    if (!parent) return replaced("lock has no parent");
    auto dir = sys::open(parent->empty() ? "." : *parent, O_PATH | O_DIRECTORY);
    if (!dir) return replaced(dir.error().text());
    auto st = sys::fstatat(dir->get(), LOCK_NAME, AT_SYMLINK_NOFOLLOW, lock.path());
    if (!st) return replaced(st.error().text());
    if (!is_single_regular_file(*st) || st->st_dev != lock.device() || st->st_ino != lock.inode()) {
        return replaced("the held lock entry changed");
    }
    return {};
}

}  // namespace vss::core
