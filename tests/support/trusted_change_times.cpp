/*
 * Turns the file system type that statfs reports for a path into no answer, where the settle rule
 * accepts that type, or into a sentence saying why not.
 */
#include "support/trusted_change_times.hpp"

#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/fs/settle_rule.hpp"

namespace vss::testing {

std::optional<std::string> untrusted_change_times(const std::string& path) {
    struct statfs described {};
    // A path that cannot be asked about, such as a missing one, also yields a reason.
    if (::statfs(path.c_str(), &described) != 0) {
        return "cannot ask what file system " + path + " is on: " + std::strerror(errno);
    }
    if (core::stamped_by_this_kernel(static_cast<std::int64_t>(described.f_type))) return std::nullopt;
    char type[32];
    std::snprintf(type, sizeof type, "0x%llx", static_cast<unsigned long long>(described.f_type));
    return path + " is on a file system (type " + type +
           ") whose change times are not trusted: its files are read again each time, and the count tells nothing";
}

}  // namespace vss::testing
