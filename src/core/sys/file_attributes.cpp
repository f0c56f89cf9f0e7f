#include "core/sys/file_attributes.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace vss::core::sys {

SysResult<std::size_t> extended_attribute_list_size(int fd, std::string_view shown) {
    ssize_t size = -1;
    do {
        size = ::flistxattr(fd, nullptr, 0);
    } while (size == -1 && errno == EINTR);
    if (size == -1) {
        if (errno == ENOTSUP) return 0;
        return std::unexpected(SysError{"flistxattr", std::string(shown), errno});
    }
    return static_cast<std::size_t>(size);
}

uid_t effective_user() { return ::geteuid(); }

gid_t effective_group() { return ::getegid(); }

mode_t file_creation_mask() {
    // /proc/self/status has a "Umask:" line since Linux 4.7; asking umask itself means
    // setting it for a moment, which a thread creating a file then would see.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Umask:")) continue;
        try {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (...) {
            break;
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask & 0777;
}

}  // namespace vss::core::sys
