#include "core/sys/hand_over.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/sys/confinement.hpp"

namespace vss::core::sys {

namespace {

SysError error(std::string_view shown, int err) { return SysError{"chown", std::string(shown), err}; }

// The name no longer holds what this process made there.
SysError replaced(std::string_view shown) {
    return SysError{"chown", std::string(shown), ESTALE, "what was made there was replaced before it was handed over"};
}

SysResult<struct stat> status_of(int fd, std::string_view shown) {
    struct stat st{};
    const int rc = retry_interrupted([&] { return ::fstat(fd, &st); });
    if (rc == -1) return std::unexpected(SysError{"stat", std::string(shown), errno});
    return st;
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A found entry of root's that this run did not make: the way out is the user's.
SysError not_proven_ours(std::string_view shown) {
    return SysError{"open", std::string(shown), EPERM,
                    "it is root's, and this program has no record of making it; remove it and the next run makes "
                    "it anew"};
}

struct HandOverRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<const EntryOwner>> holds;
    // Live holds, so that a creation with none in force takes no lock.
    std::atomic<int> live{0};
    // The device and inode of every entry this process made as itself while a hand-over
    // was in force: its record of what it made, kept in its own memory, where no other
    // account writes.
    std::set<std::pair<dev_t, ino_t>> made;
};

HandOverRegistry& hand_overs() {
    // Never destroyed, so that a hold released during exit still finds it.
    static HandOverRegistry* instance = new HandOverRegistry;
    return *instance;
}

// Notes the entry of `st` as one this process made.
void note_made(const struct stat& st) {
    HandOverRegistry& r = hand_overs();
    std::lock_guard guard(r.mutex);
    r.made.emplace(st.st_dev, st.st_ino);
}

bool made_here(const struct stat& st) {
    HandOverRegistry& r = hand_overs();
    std::lock_guard guard(r.mutex);
    return r.made.contains({st.st_dev, st.st_ino});
}

}  // namespace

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
    if (::geteuid() != 0) return HandOver();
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

SysResult<void> give_made_entry(int fd, uid_t user, gid_t group, std::string_view shown) {
    if (int fault = injected_fault("chown", shown)) return std::unexpected(error(shown, fault));
    auto status = status_of(fd, shown);
    if (!status) return std::unexpected(status.error());
    const struct stat& st = *status;
    if (!S_ISDIR(st.st_mode) && st.st_nlink != 1) {
        return std::unexpected(SysError{"chown", std::string(shown), EMLINK, "it has more than one link, so it keeps its owner"});
    }
    int rc = -1;
    do {
        // A link is open only as a path-only descriptor, which fchown does not take.
        rc = S_ISLNK(st.st_mode) ? ::fchownat(fd, "", user, group, AT_EMPTY_PATH) : ::fchown(fd, user, group);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) return std::unexpected(error(shown, errno));
    return {};
}

SysResult<void> hand_over_made(int fd, std::string_view shown) {
    const std::optional<EntryOwner> owner = new_entry_owner();
    if (!owner) return {};
    auto status = status_of(fd, shown);
    if (!status) return std::unexpected(status.error());
    note_made(*status);
    return give_made_entry(fd, owner->user, owner->group, shown);
}

SysResult<void> hand_over_made_at(int dirfd, const std::string& name, mode_t kind, std::string_view shown) {
    const std::optional<EntryOwner> owner = new_entry_owner();
    if (!owner) return {};
    const int flags = (kind == S_IFDIR ? O_RDONLY | O_DIRECTORY : O_PATH) | O_NOFOLLOW | O_CLOEXEC;
    const int opened = retry_interrupted([&] { return ::openat(dirfd, name.c_str(), flags); });
    if (opened == -1) {
        // A link, a non-directory or nothing where a directory was made: not what was made.
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return std::unexpected(replaced(shown));
        return std::unexpected(error(shown, errno));
    }
    const UniqueFd made(opened);
    auto status = status_of(made.get(), shown);
    if (!status) return std::unexpected(status.error());
    const struct stat& st = *status;
    if ((st.st_mode & S_IFMT) != kind || st.st_uid != ::geteuid()) return std::unexpected(replaced(shown));
    note_made(st);
    if (auto handed = give_made_entry(made.get(), owner->user, owner->group, shown); !handed) return handed;
    // Still at its name: what the name now holds is the entry just handed over.
    struct stat now{};
    const int rc = retry_interrupted([&] { return ::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW); });
    if (rc == -1 || !same_entry(now, st)) return std::unexpected(replaced(shown));
    return {};
}

SysResult<void> hand_over_found(int fd, std::string_view shown) {
    const std::optional<EntryOwner> owner = new_entry_owner();
    if (!owner) return {};
    auto status = status_of(fd, shown);
    if (!status) return std::unexpected(status.error());
    const struct stat& st = *status;
    // The account's own, or anyone else's but this process's: left as it is.
    if (st.st_uid != ::geteuid() || (st.st_uid == owner->user && st.st_gid == owner->group)) return {};
    // How an entry looks (its owner, its kind, its one link) is kept by a rename: only
    // this run's record of having made it tells.
    if (!made_here(st)) return std::unexpected(not_proven_ours(shown));
    if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) return {};
    return give_made_entry(fd, owner->user, owner->group, shown);
}

SysResult<void> restrict_found_mode(int fd, const struct stat& st, mode_t mode, std::string_view shown) {
    if ((st.st_mode & 07777) == mode) return {};
    const uid_t self = ::geteuid();
    if ((st.st_uid != self && self != 0) || (!S_ISDIR(st.st_mode) && st.st_nlink != 1)) return {};
    return fchmod(fd, mode, shown);
}

}  // namespace vss::core::sys
