/*
 * Builds a path for messages from the /proc/self/fd link of an open directory, falling back to the
 * bare name when that link cannot be read.
 */
#include "core/fs/descriptor_path.hpp"

#include "core/sys/sys.hpp"

namespace vss::core {

std::string path_below(int dirfd, std::string_view name) {
    auto directory = sys::readlink("/proc/self/fd/" + std::to_string(dirfd));
    std::string path = directory ? *directory : std::string();
    if (name.empty()) return path;
    if (path.empty()) return std::string(name);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace vss::core
