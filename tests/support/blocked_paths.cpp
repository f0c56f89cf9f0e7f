/*
 * Asks the kernel to make a path unwritable, by an inode attribute or by a read-only bind mount,
 * and takes that back. A refused step in a constructor leaves its reason in refusal_ instead of
 * throwing. The flags set by successful steps tell mend() what to undo, so the destructor can call
 * it again.
 */
#include "support/blocked_paths.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vss::testing {

namespace {

// Sets or clears the immutable attribute of `path` (a link is not followed); the errno of
// the step that failed, or 0.
int set_immutable(const std::string& path, bool on) {
    // O_NONBLOCK keeps the open from waiting if the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int err = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        // Saved at once, because close() below may change errno.
        err = errno;
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
    }
    ::close(fd);
    return err;
}

}  // namespace

Immutable::Immutable(std::string path) : path_(std::move(path)) {
    if (int err = set_immutable(path_, true)) {
        refusal_ = "cannot make " + path_ + " immutable: " + std::strerror(err);
    } else {
        blocked_ = true;
    }
}

Immutable::~Immutable() { mend(); }

void Immutable::mend() {
    // A failed clearing leaves blocked_ set, so the next mend(), at the latest the destructor's,
    // tries again.
    if (blocked_ && set_immutable(path_, false) == 0) blocked_ = false;
}

ReadOnlyBind::ReadOnlyBind(std::string directory, From from) : directory_(std::move(directory)) {
    if (::mount(directory_.c_str(), directory_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        refusal_ = "cannot bind " + directory_ + ": " + std::strerror(errno);
        return;
    }
    mounted_ = true;
    if (from == From::now) make_read_only();
}

bool ReadOnlyBind::make_read_only() {
    if (!mounted_) return false;
    // MS_BIND limits the remount to this mount; the filesystem beneath stays writable through
    // other mounts.
    if (::mount(nullptr, directory_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        refusal_ = "cannot make the bind of " + directory_ + " read-only: " + std::strerror(errno);
        return false;
    }
    blocked_ = true;
    return true;
}

ReadOnlyBind::~ReadOnlyBind() { mend(); }

void ReadOnlyBind::mend() {
    // Detached, so that nothing a failed test left open there keeps the bind.
    if (mounted_ && ::umount2(directory_.c_str(), MNT_DETACH) == 0) mounted_ = false;
    blocked_ = false;
}

}  // namespace vss::testing
