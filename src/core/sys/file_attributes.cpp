#include "core/sys/file_attributes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>

#include "core/sys/confinement.hpp"

namespace vss::core::sys {

namespace {

SysError error(std::string_view op, std::string_view shown, int err) {
    return SysError{std::string(op), std::string(shown), err};
}

// The entry `name` beneath `dirfd` as a path the *xattr calls take: the directory through
// this process's own descriptor of it, so that nothing but the last name is looked up.
std::string entry_path(int dirfd, const std::string& name) {
    if (dirfd == AT_FDCWD || (!name.empty() && name.front() == '/')) return name;
    return "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
}

// A call that fills a buffer of the size it is given, asked again with a larger one while
// the value grows under it.
template <class F>
SysResult<std::string> sized(F call, std::string_view op, std::string_view shown) {
    std::string buffer;
    while (true) {
        ssize_t size = -1;
        do {
            size = call(nullptr, 0);
        } while (size == -1 && errno == EINTR);
        if (size == -1) return std::unexpected(error(op, shown, errno));
        buffer.resize(static_cast<std::size_t>(size));
        if (size == 0) return buffer;
        ssize_t got = -1;
        do {
            got = call(buffer.data(), buffer.size());
        } while (got == -1 && errno == EINTR);
        if (got == -1 && errno == ERANGE) continue;
        if (got == -1) return std::unexpected(error(op, shown, errno));
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
}

struct HandOverRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<const EntryOwner>> holds;
    // Live holds, so that a creation with none in force takes no lock.
    std::atomic<int> live{0};
};

HandOverRegistry& hand_overs() {
    // Never destroyed, so that a hold released during exit still finds it.
    static HandOverRegistry* instance = new HandOverRegistry;
    return *instance;
}

}  // namespace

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

SysResult<std::vector<std::string>> extended_attribute_names_at(int dirfd, const std::string& name,
                                                                std::string_view shown) {
    const std::string path = entry_path(dirfd, name);
    auto list = sized([&](char* out, std::size_t size) { return ::llistxattr(path.c_str(), out, size); },
                      "listxattr", shown);
    if (!list) {
        if (list.error().err == ENOTSUP) return std::vector<std::string>{};
        return std::unexpected(list.error());
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at < list->size();) {
        const std::size_t end = list->find('\0', at);
        const std::size_t stop = end == std::string::npos ? list->size() : end;
        if (stop > at) names.push_back(list->substr(at, stop - at));
        at = stop + 1;
    }
    return names;
}

SysResult<std::string> extended_attribute_at(int dirfd, const std::string& name, const std::string& attribute,
                                             std::string_view shown) {
    const std::string path = entry_path(dirfd, name);
    return sized([&](char* out, std::size_t size) { return ::lgetxattr(path.c_str(), attribute.c_str(), out, size); },
                 "getxattr", shown);
}

SysResult<void> set_extended_attribute(int fd, const std::string& attribute, std::string_view value,
                                       std::string_view shown) {
    if (int fault = injected_fault("setxattr", shown)) return std::unexpected(error("setxattr", shown, fault));
    int rc = -1;
    do {
        rc = ::fsetxattr(fd, attribute.c_str(), value.data(), value.size(), 0);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) return std::unexpected(error("setxattr", shown, errno));
    return {};
}

SysResult<bool> has_extended_attribute(int fd, const std::string& attribute, std::string_view shown) {
    ssize_t size = -1;
    do {
        size = ::fgetxattr(fd, attribute.c_str(), nullptr, 0);
    } while (size == -1 && errno == EINTR);
    if (size >= 0) return true;
    if (errno == ENODATA || errno == ENOTSUP) return false;
    return std::unexpected(error("getxattr", shown, errno));
}

SysResult<void> remove_extended_attribute(int fd, const std::string& attribute, std::string_view shown) {
    if (int fault = injected_fault("removexattr", shown)) return std::unexpected(error("removexattr", shown, fault));
    int rc = -1;
    do {
        rc = ::fremovexattr(fd, attribute.c_str());
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) return std::unexpected(error("removexattr", shown, errno));
    return {};
}

SysResult<void> fchown(int fd, uid_t owner, gid_t group, std::string_view shown) {
    if (int fault = injected_fault("chown", shown)) return std::unexpected(error("chown", shown, fault));
    int rc = -1;
    do {
        rc = ::fchown(fd, owner, group);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) return std::unexpected(error("chown", shown, errno));
    return {};
}

SysResult<void> fchownat_entry(int dirfd, const std::string& name, uid_t owner, gid_t group, std::string_view shown) {
    const std::string_view p = shown.empty() ? std::string_view(name) : shown;
    if (int fault = injected_fault("chown", p)) return std::unexpected(error("chown", p, fault));
    int rc = -1;
    do {
        rc = ::fchownat(dirfd, name.c_str(), owner, group, AT_SYMLINK_NOFOLLOW);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) return std::unexpected(error("chown", p, errno));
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
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (...) {
            break;
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask & 0777;
}

HandOver hand_over_new_entries(EntryOwner owner) {
    HandOverRegistry& r = hand_overs();
    auto* raw = new EntryOwner(owner);
    HandOver hold(raw, [](const EntryOwner* done) {
        HandOverRegistry& registry = hand_overs();
        {
            std::lock_guard guard(registry.mutex);
            std::erase_if(registry.holds, [](const auto& weak) { return weak.expired(); });
            registry.live.fetch_sub(1);
        }
        delete done;
    });
    std::lock_guard guard(r.mutex);
    r.holds.push_back(hold);
    r.live.fetch_add(1);
    return hold;
}

SysResult<HandOver> hand_over_to_owner_of(int dirfd, std::string_view shown) {
    if (effective_user() != 0) return HandOver();
    auto st = fstat(dirfd, shown);
    if (!st) return std::unexpected(st.error());
    if (st->st_uid == 0) return HandOver();
    return hand_over_new_entries(EntryOwner{st->st_uid, st->st_gid});
}

std::optional<EntryOwner> new_entry_owner() {
    HandOverRegistry& r = hand_overs();
    if (r.live.load() == 0) return std::nullopt;
    std::lock_guard guard(r.mutex);
    for (auto it = r.holds.rbegin(); it != r.holds.rend(); ++it) {
        if (HandOver hold = it->lock()) return *hold;
    }
    return std::nullopt;
}

}  // namespace vss::core::sys
