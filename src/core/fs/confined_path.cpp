/*
 * Reaches paths below a root without following links, in two ways. The checks for writing and
 * removal walk by path with lstat and only answer whether the way is clear. The write and the read
 * instead descend through descriptors, opening each directory beneath the one before, so that a
 * rename or a new link cannot redirect a step already taken. Both ways first split the path with
 * components_inside, which keeps the walk below the root.
 */
#include "core/fs/confined_path.hpp"

#include <algorithm>

#include "core/error/system_failure.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/fs/regular_file.hpp"
#include "core/fs/write_batch.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

std::unexpected<ProviderError> link_refusal(const std::string& path) {
    return fail(ProviderErrorKind::integrity_mismatch, path + " is a symbolic link and is not written through");
}

// Refuses a link at `path` without following it (or, with `link` ends_the_walk, answers
// false for it); false when nothing is there. With `beneath_file_absent`, a name beneath a
// non-directory is nothing there too.
Result<bool> examine_without_following(const std::string& path, bool beneath_file_absent = false,
                                       LinkOnTheWay link = LinkOnTheWay::refused) {
    auto st = sys::lstat(path);
    if (!st) {
        // The wider test is for callers that ask whether something exists: below a plain file
        // nothing can, so they get false where others get an error.
        if (st.error().not_found() || (beneath_file_absent && st.error().absent())) return false;
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, "cannot read " + path, st.error()));
    }
    if (S_ISLNK(st->st_mode)) {
        if (link == LinkOnTheWay::ends_the_walk) return false;
        return link_refusal(path);
    }
    return true;
}

// The components of `path` below `root`; none of them may climb out again.
Result<std::vector<std::string_view>> components_inside(const std::string& root, const std::string& path) {
    auto below = components_below(root, path);
    // A matching prefix is not enough: "/srv/app/../etc" begins with "/srv/app" but leaves it, so
    // a ".." is refused wherever it stands.
    if (!below || std::find(below->begin(), below->end(), "..") != below->end()) {
        return fail(ProviderErrorKind::state_unavailable, path + " is not inside " + root, "prefix not found");
    }
    return *below;
}

// Opens `name` beneath `dir` as a directory without following a link, creating it when
// it is missing; `made_here` is set when this call created it.
Result<sys::UniqueFd> open_or_make_directory(int dir, const std::string& name, const std::string& shown,
                                             bool& made_here) {
    made_here = false;
    auto sub = sys::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
    if (!sub && sub.error().not_found()) {
        auto made = sys::mkdirat(dir, name, 0777, shown);
        // EEXIST means another process made the name after the first open missed it. That is no
        // failure, and the second open decides whether a real directory stands there; made_here
        // stays false.
        if (!made && made.error().err != EEXIST) {
            return std::unexpected(
                system_failure(ProviderErrorKind::state_unavailable, "cannot create " + shown, made.error()));
        }
        made_here = made.has_value();
        sub = sys::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
    }
    if (sub) return std::move(*sub);
    // The failed open does not say clearly whether a link was in the way, so the entry itself is
    // examined to choose the refusal.
    auto st = sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW, shown);
    if (st && S_ISLNK(st->st_mode)) return link_refusal(shown);
    return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, "cannot create " + shown, sub.error()));
}

// Walks the components of `path` below `root` as ensure_no_symlink_in_path describes;
// whether every one of them is there.
Result<bool> walk_without_following(const std::string& root, const std::string& path, bool beneath_file_absent,
                                    LinkOnTheWay link = LinkOnTheWay::refused) {
    VSS_TRY(auto below, components_inside(root, path));
    std::string so_far = root;
    // A path equal to the root has no components and answers true without a look at the file
    // system. Otherwise the first missing piece ends the walk, since nothing can exist below it.
    for (std::string_view piece : below) {
        so_far = join_path(so_far, piece);
        VSS_TRY(bool present, examine_without_following(so_far, beneath_file_absent, link));
        if (!present) return false;
    }
    return true;
}

}  // namespace

Result<void> ensure_no_symlink_in_path(const std::string& root, const std::string& path) {
    // Whether the path exists is dropped: a writer creates what is missing, so only a refusal
    // matters.
    VSS_TRY_VOID(walk_without_following(root, path, false));
    return {};
}

Result<bool> reach_without_following(const std::string& root, const std::string& path, LinkOnTheWay link) {
    return walk_without_following(root, path, true, link);
}

Result<void> refuse_symlink_target(const std::string& path) {
    // lstat follows links in the earlier components, so only the last name is judged here.
    VSS_TRY_VOID(examine_without_following(path));
    return {};
}

Result<void> replace_file_durably_beneath(const std::string& root, const std::string& path, std::string_view content,
                                          FileMode mode, WriteBatch* batch) {
    VSS_TRY(auto below, components_inside(root, path));
    // A path equal to the root, or ending in ".", names no file that a rename could replace.
    if (below.empty() || below.back() == "." || !json::is_valid_utf8(below.back())) {
        return fail(ProviderErrorKind::state_unavailable, path + " has no usable file name");
    }
    // Links in the root are followed because the caller has resolved it; the ban on links begins
    // with the first component below.
    auto root_fd = sys::open(root, O_RDONLY | O_DIRECTORY);
    if (!root_fd) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot read " + root, root_fd.error()));
    }
    sys::UniqueFd dir = std::move(*root_fd);
    std::string directory = root;
    // Stops before the last component, which is the file: for "a/b/f" the loop opens "a" and "b".
    // Each open starts from the descriptor of the directory before it.
    for (std::size_t i = 0; i + 1 < below.size(); ++i) {
        const std::string parent = directory;
        directory = join_path(directory, below[i]);
        bool made = false;
        VSS_TRY(sys::UniqueFd sub, open_or_make_directory(dir.get(), std::string(below[i]), directory, made));
        // Must run before `dir` moves on, because the new name is an entry of the parent. When "b"
        // is made in "/srv/a", it is "/srv/a" that has changed.
        if (made && batch != nullptr) VSS_TRY_VOID(batch->note_changed_directory(dir.get(), parent));
        dir = std::move(sub);
    }
    if (batch != nullptr) return batch->stage(dir.get(), directory, std::string(below.back()), content, mode);
    return replace_file_durably_at(dir.get(), directory, std::string(below.back()), content, mode);
}

Result<std::optional<CurrentFile>> read_file_beneath(const std::string& root, const std::string& path,
                                                     std::size_t max_bytes) {
    VSS_TRY(auto below, components_inside(root, path));
    // `reason` is the system's reason where a system call failed.
    auto unreadable = [&](std::string source, std::optional<std::string> reason = std::nullopt) {
        return fail(ProviderErrorKind::state_unavailable, "cannot read " + path + (reason ? ": " + *reason : ""),
                    std::move(source));
    };
    // The path is the root itself, which is a directory and has no file content.
    if (below.empty()) return unreadable("not a regular file");
    auto root_fd = sys::open(root, O_RDONLY | O_DIRECTORY);
    if (!root_fd) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot read " + root, root_fd.error()));
    }
    sys::UniqueFd dir = std::move(*root_fd);
    std::string so_far = root;
    // A link met on the way is refused; a name that is missing, or is no directory where
    // one is needed, means the file is not there.
    auto refuse_or_absent = [&](const std::string& name, const sys::SysError& err) -> Result<std::optional<CurrentFile>> {
        if (err.not_found()) return std::nullopt;
        auto st = sys::fstatat(dir.get(), name, AT_SYMLINK_NOFOLLOW, so_far);
        // Comes before the ENOTDIR test because opening a link as a directory without following it
        // can fail with ENOTDIR too. In the other order such a link would pass for an absent file.
        if (st && S_ISLNK(st->st_mode)) return link_refusal(so_far);
        if (err.err == ENOTDIR) return std::nullopt;
        return unreadable(err.text(), err.text());
    };
    for (std::size_t i = 0; i + 1 < below.size(); ++i) {
        const std::string name(below[i]);
        so_far = join_path(so_far, name);
        auto sub = sys::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, so_far);
        if (!sub) return refuse_or_absent(name, sub.error());
        dir = std::move(*sub);
    }
    const std::string name(below.back());
    so_far = join_path(so_far, name);
    auto entry = open_entry_at(dir.get(), name, so_far);
    if (!entry) return refuse_or_absent(name, entry.error());
    if (!entry->regular()) return unreadable("not a regular file");
    // The limit itself is allowed: with max_bytes 10, a file of 10 bytes is read and one of 11 is
    // refused.
    if (static_cast<std::uint64_t>(entry->status.st_size) > max_bytes) {
        return unreadable("larger than " + std::to_string(max_bytes) + " bytes");
    }
    // The limit is passed on to the read as well, since the file can grow after its status was
    // taken.
    auto content = sys::read_to_end(entry->fd.get(), so_far, max_bytes);
    if (!content) return unreadable(content.error().text(), content.error().text());
    // Drops the file type and keeps the permission, set-id and sticky bits, so 0100644 becomes
    // 0644.
    return CurrentFile{std::move(*content), static_cast<mode_t>(entry->status.st_mode & 07777)};
}

}  // namespace vss::core
