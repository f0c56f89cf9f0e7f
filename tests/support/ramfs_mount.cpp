#include "support/ramfs_mount.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vss::testing {

ScratchMount::ScratchMount(const std::string& type, const std::string& options, const std::string& at)
    : path_(at.empty() ? dir_.join("mount") : at) {
    if (at.empty() && ::mkdir(path_.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path_);
    if (::mount(type.c_str(), path_.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        refusal_ = "cannot mount a " + type + " at " + path_ + ": " + std::strerror(errno);
    }
}

ScratchMount::~ScratchMount() {
    // Whatever a failed test left open there, the mount goes and takes its files with it.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace vss::testing
