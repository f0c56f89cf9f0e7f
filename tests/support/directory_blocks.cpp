/*
 * Blocks changes to a directory either through its immutable inode flag or through a bind mount of
 * the directory on itself. Each constructor sets held_ only once its system call succeeded and
 * otherwise keeps the reason in refusal_. For the mount, make_read_only() is a separate second
 * step, and lift() undoes whatever is held.
 */
#include "support/directory_blocks.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vss::testing {

namespace {

// Sets or clears the immutable flag of the directory; the system's reason when it cannot.
std::string set_immutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    int flags = 0;
    std::string refusal;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        refusal = "cannot read the flags of " + path + ": " + std::strerror(errno);
    } else {
        // The other flags just read are kept, since FS_IOC_SETFLAGS writes the whole set.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            refusal = "cannot set the flags of " + path + ": " + std::strerror(errno);
        }
    }
    ::close(fd);
    return refusal;
}

}  // namespace

ImmutableDirectory::ImmutableDirectory(std::string path) : DirectoryBlock(std::move(path)) {
    refusal_ = set_immutable(path_, true);
    held_ = refusal_.empty();
}

void ImmutableDirectory::lift() {
    if (!held_) return;
    // Cleared first, so that the destructor's lift() does nothing after an explicit one.
    held_ = false;
    (void)set_immutable(path_, false);
}

ReadOnlyBind::ReadOnlyBind(std::string path) : DirectoryBlock(std::move(path)) {
    if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        refusal_ = "cannot bind " + path_ + " on itself: " + std::strerror(errno);
        return;
    }
    held_ = true;
}

bool ReadOnlyBind::make_read_only() {
    if (!held_) return false;
    // MS_BIND with MS_REMOUNT limits the change to this mount; the file system stays writable
    // through its other paths.
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return true;
    refusal_ = "cannot make " + path_ + " read-only: " + std::strerror(errno);
    return false;
}

void ReadOnlyBind::lift() {
    if (!held_) return;
    held_ = false;
    // Whatever a run left open there, the mount goes.
    ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace vss::testing
