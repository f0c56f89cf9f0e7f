/*
 * Reads, sets and removes extended attributes through open descriptors, and reports the user,
 * group and mask this process creates files with. Names and values of unknown length are read by
 * one helper that asks for the size first and then for the bytes. When reading, a file system
 * without attributes counts as having none; when setting or removing, the same errno goes back to
 * the caller as a failure. The `shown` text serves only errors and the fault hook, and never
 * decides which file is touched.
 */
#include "core/sys/file_attributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/sys/confinement.hpp"

namespace vss::core::sys {

namespace {

SysError error(std::string_view op, std::string_view shown, int err) {
    return SysError{std::string(op), std::string(shown), err};
}

// A call that fills a buffer of the size it is given, asked again with a larger one while
// the value grows under it.
template <class F>
SysResult<std::string> sized(F call, std::string_view op, std::string_view shown) {
    std::string buffer;
    while (true) {
        // A size of 0 makes the attribute calls report the length needed without writing anything.
        const ssize_t size = retry_interrupted([&] { return call(nullptr, 0); });
        if (size == -1) return std::unexpected(error(op, shown, errno));
        buffer.resize(static_cast<std::size_t>(size));
        // Nothing to fetch, and a second call with size 0 would only ask for the length again.
        if (size == 0) return buffer;
        const ssize_t got = retry_interrupted([&] { return call(buffer.data(), buffer.size()); });
        // The value grew between the two calls, so its new length is asked for.
        if (got == -1 && errno == ERANGE) continue;
        if (got == -1) return std::unexpected(error(op, shown, errno));
        // The value may also have shrunk: if 40 bytes were announced and 32 read, the last 8 are
        // cut off and do not pass as content.
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
}

}  // namespace

SysResult<std::size_t> extended_attribute_list_size(int fd, std::string_view shown) {
    const ssize_t size = retry_interrupted([&] { return ::flistxattr(fd, nullptr, 0); });
    if (size == -1) {
        if (errno == ENOTSUP) return 0;
        return std::unexpected(SysError{"flistxattr", std::string(shown), errno});
    }
    return static_cast<std::size_t>(size);
}

SysResult<std::vector<std::pair<std::string, std::string>>> extended_attributes_at(
    int dirfd, const std::string& name, bool (*wanted)(std::string_view attribute), std::string_view shown) {
    if (int fault = injected_fault("getxattr", shown)) return std::unexpected(error("getxattr", shown, fault));
    const int opened = retry_interrupted(
        [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (opened == -1) return std::unexpected(error("open", shown, errno));
    // One descriptor serves the list and each value, so all of them belong to one file even when
    // the name is replaced meanwhile.
    const UniqueFd fd(opened);
    auto list = sized([&](char* out, std::size_t size) { return ::flistxattr(fd.get(), out, size); }, "listxattr",
                      shown);
    std::vector<std::pair<std::string, std::string>> found;
    if (!list) {
        if (list.error().err == ENOTSUP) return found;
        return std::unexpected(list.error());
    }
    // The list is names ended by NUL bytes. For "user.a" and "user.bc" it is 15 bytes long: the
    // first name ends at 6, the second starts at 7 and ends at 14, and `at` becomes 15, which ends
    // the loop.
    for (std::size_t at = 0; at < list->size();) {
        const std::size_t end = list->find('\0', at);
        // A last name without its NUL runs to the end of the list.
        const std::size_t stop = end == std::string::npos ? list->size() : end;
        std::string attribute = list->substr(at, stop - at);
        at = stop + 1;
        if (attribute.empty() || !wanted(attribute)) continue;
        auto value = sized(
            [&](char* out, std::size_t size) { return ::fgetxattr(fd.get(), attribute.c_str(), out, size); },
            "getxattr", shown);
        if (!value) {
            // Removed since the list was read, or one its file system will not give.
            if (value.error().err == ENODATA || value.error().err == ENOTSUP) continue;
            return std::unexpected(value.error());
        }
        found.emplace_back(std::move(attribute), std::move(*value));
    }
    return found;
}

SysResult<void> set_extended_attribute(int fd, const std::string& attribute, std::string_view value,
                                       std::string_view shown) {
    if (int fault = injected_fault("setxattr", shown)) return std::unexpected(error("setxattr", shown, fault));
    // Flags of 0 create the attribute or replace its value, whichever applies.
    const int rc = retry_interrupted([&] { return ::fsetxattr(fd, attribute.c_str(), value.data(), value.size(), 0); });
    if (rc == -1) return std::unexpected(error("setxattr", shown, errno));
    return {};
}

SysResult<bool> has_extended_attribute(int fd, const std::string& attribute, std::string_view shown) {
    const ssize_t size = retry_interrupted([&] { return ::fgetxattr(fd, attribute.c_str(), nullptr, 0); });
    // An attribute with an empty value has size 0 and is still present.
    if (size >= 0) return true;
    if (errno == ENODATA || errno == ENOTSUP) return false;
    return std::unexpected(error("getxattr", shown, errno));
}

SysResult<void> remove_extended_attribute(int fd, const std::string& attribute, std::string_view shown) {
    if (int fault = injected_fault("removexattr", shown)) return std::unexpected(error("removexattr", shown, fault));
    const int rc = retry_interrupted([&] { return ::fremovexattr(fd, attribute.c_str()); });
    // Removing an attribute the file does not have is a failure too (ENODATA).
    if (rc == -1) return std::unexpected(error("removexattr", shown, errno));
    return {};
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
            // The text after the label is octal, and stoul skips the blank before it: "0022"
            // becomes 18, which is 022.
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (...) {
            // A number that cannot be read leads to the umask call below instead of an exception.
            break;
        }
    }
    // umask hands back the old mask only while setting a new one, so the next call has to follow
    // at once to restore it.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask & 0777;
}

}  // namespace vss::core::sys
