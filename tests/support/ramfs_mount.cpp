#include "support/ramfs_mount.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vss::testing {

RamfsMount::RamfsMount() {
    if (::mkdir(path_.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path_);
    if (::mount("ramfs", path_.c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
        mounted_ = true;
    } else {
        refusal_ = "cannot mount a ramfs at " + path_ + ": " + std::strerror(errno);
    }
}

RamfsMount::~RamfsMount() {
    // Whatever a failed test left open there, the mount goes and takes its files with it.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace vss::testing
