/*
 * Turns a caller's target text into a resolved path with an open descriptor, and prepares the
 * private state directory inside it. canonicalize_target comes first, because the later steps on
 * the target work from the descriptor it stores in `root`. The state directory must exist before
 * hold_state_directory opens it beneath that root. verify_state_directory comes last, once the
 * lock file is locked, and compares what was opened with what the names show now.
 */
#include "core/fs/canonical_target.hpp"

#include "core/error/system_failure.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/path.hpp"
#include "core/fs/target_lock.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

// The text made absolute without consulting the file system: repeated separators and
// "." pieces dropped, ".." pieces and a trailing separator kept. The text is absolute.
std::string lexically_absolute(std::string_view text) {
    std::string out = normalized_path(text);
    // The trailing separator is put back because it changes how the system resolves a final link.
    // "/srv//app/" becomes "/srv/app/", while a bare "/" gets no second one.
    if (text.size() > 1 && text.back() == '/' && out.back() != '/') out += '/';
    return out;
}

}  // namespace

std::string CanonicalTarget::state_dir() const { return join_path(path, state_dir_name); }

Result<CanonicalTarget> canonicalize_target(std::string_view text, std::string_view state_dir_name) {
    const std::string given(text);
    if (given.empty() || given[0] != '/') {
        return fail(ProviderErrorKind::invalid_target, "target must be absolute, got " + given);
    }
    // The status is that of the entry itself, so a link in the final component is seen as a link
    // and refused below instead of being resolved silently.
    auto st = sys::lstat(given);
    if (!st) {
        return fail(ProviderErrorKind::invalid_target, "target " + given + " cannot be inspected: " + st.error().text(),
                    st.error().text());
    }
    if (S_ISLNK(st->st_mode)) return fail(ProviderErrorKind::invalid_target, "target " + given + " is a symbolic link");
    if (!S_ISDIR(st->st_mode)) return fail(ProviderErrorKind::invalid_target, "target " + given + " is not a directory");
    // Should the resolution fail after the status was read (a racing rename, a search
    // permission taken away), the lexical form still names what the caller meant.
    auto real = sys::realpath(given);
    // `root` stays null until the directory is open. A failure before that returns no target, so a
    // returned target has had its root set.
    CanonicalTarget target{real ? *real : lexically_absolute(given), std::string(state_dir_name), nullptr};
    // The resolved path is opened, not the text as given, so that `path` and `root` are meant to
    // name the same directory.
    auto held = sys::hold_directory(target.path);
    if (!held) {
        return fail(ProviderErrorKind::invalid_target, "target " + given + " cannot be inspected: " + held.error().text(),
                    held.error().text());
    }
    target.root = std::move(*held);
    return target;
}

Result<std::string> ensure_plain_directory(const std::string& parent, std::string_view name) {
    const std::string path = join_path(parent, name);
    auto restrict_failure = [&](const sys::SysError& err) {
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, "cannot restrict " + path, err));
    };
    bool found = false;
    // Any lstat failure leads to the attempt to create, so a cause other than a missing name is
    // reported as "cannot create". Creation also succeeds when a link to a directory has appeared
    // at the name meanwhile; the open below is what refuses that.
    if (auto st = sys::lstat(path)) {
        if (!S_ISDIR(st->st_mode)) return not_a_plain_directory(ProviderErrorKind::invalid_target, path);
        found = true;
    } else if (auto made = create_directories_durably(path); !made) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot create " + path, made.error()));
    }
    // Restrict through a descriptor opened without following a link, so that a link
    // planted after the creation is refused rather than chmodded through.
    auto dir = sys::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) {
        // With these flags a link or another non-directory at the name shows up as one of these
        // two errors. Both get the same refusal as the check by status above.
        if (dir.error().err == ELOOP || dir.error().err == ENOTDIR) {
            return not_a_plain_directory(ProviderErrorKind::invalid_target, path);
        }
        return restrict_failure(dir.error());
    }
    // Only a directory that was already there is offered for hand-over, and only such a one can
    // skip the chmod. One made just now has mode 0777 less the mask, so it goes on to be
    // restricted.
    if (found) {
        auto st = sys::fstat(dir->get(), path);
        if (!st) return restrict_failure(st.error());
        if (auto handed = hand_over_own_directory(dir->get(), path); !handed) return restrict_failure(handed.error());
        // The mask includes the set-id and sticky bits: a directory at 02700 does not count as
        // 0700 and is still changed.
        if ((st->st_mode & 07777) == 0700) return path;
    }
    if (auto m = sys::fchmod(dir->get(), 0700, path); !m) return restrict_failure(m.error());
    return path;
}

Result<sys::HandOver> hand_over_to_target_owner(const CanonicalTarget& target) {
    // The owner is taken from the held descriptor, so a rename of the target in the meantime does
    // not change whose it is; the path only serves messages.
    auto handed = sys::hand_over_to_owner_of(target.root->fd(), target.path);
    if (!handed) {
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, "cannot read " + target.path,
                                              handed.error()));
    }
    return std::move(*handed);
}

}  // namespace vss::core

namespace vss::core {

Result<sys::ConfinedHold> hold_state_directory(const CanonicalTarget& target) {
    const std::string path = target.state_dir();
    // O_PATH yields a descriptor to reach entries through without needing read permission on the
    // directory. O_DIRECTORY matters here: with O_PATH and O_NOFOLLOW alone, Linux would open a
    // link itself instead of failing.
    auto fd = sys::openat(target.root->fd(), target.state_dir_name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, path);
    if (!fd) {
        if (fd.error().err == ELOOP || fd.error().err == ENOTDIR) {
            return not_a_plain_directory(ProviderErrorKind::invalid_target, path);
        }
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, "cannot read " + path, fd.error()));
    }
    return sys::confine_directory(path, std::move(*fd));
}

Result<void> verify_state_directory(const CanonicalTarget& target, const sys::ConfinedHold& state,
                                    dev_t lock_device, ino_t lock_inode) {
    const std::string path = target.state_dir();
    auto replaced = [&](std::string source) {
        return fail(ProviderErrorKind::state_unavailable, path + " was replaced while it was locked", std::move(source));
    };
    // Three views are compared: the directory held open, the entry now at its name, and the lock
    // file inside the held one. If the held directory has inode 71 and the name now shows 90,
    // another run could lock a different file under the same path, so the lock would exclude
    // nobody.
    auto held = sys::fstat(state->fd(), path);
    if (!held) return replaced(held.error().text());
    auto named = sys::fstatat(target.root->fd(), target.state_dir_name, AT_SYMLINK_NOFOLLOW, path);
    if (!named) return replaced(named.error().text());
    // Device and inode are compared together. The held descriptor keeps its inode from being
    // reused, so equal numbers mean the same directory.
    if (!S_ISDIR(named->st_mode) || named->st_dev != held->st_dev || named->st_ino != held->st_ino) {
        return replaced("another entry stands at the name");
    }
    // Catches a lock file removed and made anew inside an unchanged directory, which the
    // comparison above cannot notice.
    auto lock = sys::fstatat(state->fd(), std::string(TARGET_LOCK_FILE_NAME), AT_SYMLINK_NOFOLLOW, path);
    if (!lock) return replaced(lock.error().text());
    if (lock->st_dev != lock_device || lock->st_ino != lock_inode) return replaced("the lock file is not the one locked");
    return {};
}

}  // namespace vss::core
