#include "core/sys/file_attributes.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace vss::core::sys
