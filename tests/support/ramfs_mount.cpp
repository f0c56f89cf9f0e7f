#include "support/ramfs_mount.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vss::testing {

namespace {

std::string made_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path);
    return path;
}

}  // namespace

ScratchMount::ScratchMount(std::string path, const char* type, const std::string& options) : path_(std::move(path)) {
    if (::mount(type, path_.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        mounted_ = true;
    } else {
        refusal_ = std::string("cannot mount a ") + type + " at " + path_ + ": " + std::strerror(errno);
    }
}

ScratchMount::~ScratchMount() {
    // Whatever a failed test left open there, the mount goes and takes its files with it.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

RamfsMount::RamfsMount() : mount_(made_directory(dir_.join("ramfs")), "ramfs", "mode=0755") {}

}  // namespace vss::testing
