#include "core/software/tree_removal.hpp"

#include <optional>
#include <utility>

#include "core/digest/sha256.hpp"
#include "core/json/utf8.hpp"
#include "core/software/content_memo.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_tree.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

// A call on `name` beneath `dirfd` that failed becomes "<verb> <path>: <reason>".
template <class T>
Result<T> os(std::string_view verb, int dirfd, std::string_view name, sys::SysResult<T> result) {
    if (!result) return step_failed(step_on(verb, dirfd, name), result.error());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

Result<struct stat> status_of(int dirfd, const std::string& name) {
    return os("cannot inspect", dirfd, name, sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW));
}

// A directory beneath `dirfd`, never through a link.
Result<sys::UniqueFd> open_directory_below(int dirfd, const std::string& name) {
    auto opened = sys::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) return open_failed(step_on("cannot open", dirfd, name), opened.error());
    return std::move(*opened);
}

std::uint32_t permission_bits(const struct stat& st) { return static_cast<std::uint32_t>(st.st_mode) & 07777; }

bool same_change_time(const struct stat& a, const struct stat& b) {
    return sys::same_time(a.st_ctim, b.st_ctim);
}

// The descriptor of the directory holding the entry, reached one component at a time
// beneath a duplicate of the root, never through a link.
Result<sys::UniqueFd> open_parent(int root_fd, const std::string& parent) {
    VSS_TRY(sys::UniqueFd walk, os("cannot open", root_fd, "", sys::dup(root_fd, 3)));
    std::size_t begin = 0;
    while (begin < parent.size()) {
        std::size_t end = parent.find('/', begin);
        if (end == std::string::npos) end = parent.size();
        const std::string component = parent.substr(begin, end - begin);
        begin = end + 1;
        if (component.empty()) continue;
        VSS_TRY(sys::UniqueFd next, open_directory_below(walk.get(), component));
        VSS_TRY_VOID(os("cannot inspect", walk.get(), component, sys::fstat(next.get(), component)));
        walk = std::move(next);
    }
    return walk;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Removes one entry and gives its parent directory, not yet flushed.
Result<sys::UniqueFd> remove_entry(int root_fd, const Entry& entry) {
    const std::size_t slash = entry.path.rfind('/');
    const std::string parent = parent_of(entry.path);
    const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    VSS_TRY(sys::UniqueFd dir, open_parent(root_fd, parent));
    if (!is_plain_name(name)) return software_inconsistency_into();

    VSS_TRY(struct stat first, status_of(dir.get(), name));
    if (permission_bits(first) != entry.mode) return software_inconsistency_into();

    if (entry.kind == EntryKind::directory) {
        if (!S_ISDIR(first.st_mode)) return software_inconsistency_into();
        VSS_TRY(sys::UniqueFd opened, open_directory_below(dir.get(), name));
        VSS_TRY(Identity identity, read_fd_identity(opened.get()));
        VSS_TRY(struct stat again, status_of(dir.get(), name));
        if (identity != identity_of(first) || identity_of(again) != identity_of(first)) {
            return software_inconsistency_into();
        }
        VSS_TRY_VOID(remove_child_directory(dir.get(), name, identity));
    } else {
        if (entry.kind == EntryKind::file) {
            if (!S_ISREG(first.st_mode)) return software_inconsistency_into();
            VSS_TRY(sys::UniqueFd file,
                    os("cannot open", dir.get(), name,
                       sys::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
            VSS_TRY(struct stat opened, os("cannot inspect", dir.get(), name, sys::fstat(file.get(), name)));
            if (!S_ISREG(opened.st_mode) || identity_of(opened) != identity_of(first)) {
                return software_inconsistency_into();
            }
            // The walk just before measured this file; unchanged since, its digest stands.
            std::string digest;
            if (auto recalled = recall_content_digest(opened)) {
                digest = digest_text(*recalled);
            } else {
                VSS_TRY(digest, os("cannot read", dir.get(), name, hash_descriptor_sha256(file.get(), name)));
            }
            if (digest != std::string(DIGEST_PREFIX) + entry.payload) return software_inconsistency_into();
        } else {
            if (!S_ISLNK(first.st_mode)) return software_inconsistency_into();
            VSS_TRY(std::string target, os("cannot read the link", dir.get(), name, sys::readlinkat(dir.get(), name)));
            if (!json::is_valid_utf8(target) || target != entry.payload) return software_inconsistency_into();
        }
        // The change time too: a write that put the modification time back still moves it.
        VSS_TRY(struct stat second, status_of(dir.get(), name));
        if (!same_observed_metadata(first, second) || !same_change_time(first, second) ||
            permission_bits(second) != entry.mode) {
            return software_inconsistency_into();
        }
        VSS_TRY_VOID(os("cannot remove", dir.get(), name, sys::unlinkat(dir.get(), name, 0)));
    }
    return dir;
}

// One directory being emptied: its name in its parent, its identity, and what its listing
// named that is not removed yet.
struct EmptiedLevel {
    std::string name;
    Identity identity;
    std::vector<std::string> names;
};

Result<std::vector<std::string>> listed(int dirfd, const std::string& shown) {
    return os("cannot list", dirfd, "", sys::list_directory(dirfd, shown));
}

// Removes everything below the stage, as it is now: any kind, any depth, any count. A
// link goes as a link and every other entry that is not a directory by its name, so
// nothing outside is reached; a directory is entered beneath its parent without following
// a link, and removed once emptied. Only the directory being emptied is held open, and a
// level is left through its "..", which must be the directory it was entered from.
Result<void> empty_stage(int stage_fd) {
    const std::int64_t start = sys::monotonic_nanos();
    VSS_TRY(sys::UniqueFd current, os("cannot open", stage_fd, "", sys::dup(stage_fd, 3)));
    VSS_TRY(Identity root, read_fd_identity(current.get()));
    VSS_TRY(std::vector<std::string> names, listed(current.get(), "stage"));
    std::vector<EmptiedLevel> levels;
    levels.push_back(EmptiedLevel{"", root, std::move(names)});
    while (true) {
        if (sys::monotonic_nanos() - start > REMOVAL_BUDGET_NANOS) return software_inconsistency_into();
        if (!levels.back().names.empty()) {
            std::string name = std::move(levels.back().names.back());
            levels.back().names.pop_back();
            VSS_TRY(struct stat st, status_of(current.get(), name));
            if (!S_ISDIR(st.st_mode)) {
                VSS_TRY_VOID(os("cannot remove", current.get(), name, sys::unlinkat(current.get(), name, 0)));
                continue;
            }
            VSS_TRY(sys::UniqueFd inner, open_directory_below(current.get(), name));
            VSS_TRY(Identity identity, read_fd_identity(inner.get()));
            if (identity != identity_of(st)) return software_inconsistency_into();
            VSS_TRY(std::vector<std::string> inner_names, listed(inner.get(), name));
            current = std::move(inner);
            levels.push_back(EmptiedLevel{std::move(name), identity, std::move(inner_names)});
            continue;
        }
        if (levels.size() == 1) return {};
        auto opened_parent = sys::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        VSS_TRY(sys::UniqueFd parent, os("cannot open", current.get(), "..", std::move(opened_parent)));
        VSS_TRY(Identity parent_identity, read_fd_identity(parent.get()));
        if (parent_identity != levels[levels.size() - 2].identity) return software_inconsistency_into();
        const EmptiedLevel emptied = std::move(levels.back());
        levels.pop_back();
        current = std::move(parent);
        VSS_TRY_VOID(remove_child_directory(current.get(), emptied.name, emptied.identity));
    }
}

}  // namespace

Result<void> remove_prefix_entries(int root_fd, const std::vector<Entry>& recorded) {
    VSS_TRY(std::vector<Entry> found, compare_stage_tree(root_fd, recorded));
    const std::int64_t start = sys::monotonic_nanos();
    // The directory the last removals were made in. It is flushed once, before the walk
    // removes anything elsewhere (so always before it is removed itself, since its own
    // entry lies in its parent) or at the end: a removal not yet flushed when a crash
    // comes leaves its entry in place, as recorded, for the next run to remove.
    struct Unflushed {
        std::string path;
        Identity identity;
        sys::UniqueFd fd;
    };
    std::optional<Unflushed> unflushed;
    // Walk order puts every directory before what it holds; backwards, each entry comes
    // before its parent. The root (first) stays.
    for (std::size_t i = found.size(); i > 1; --i) {
        if (sys::monotonic_nanos() - start > REMOVAL_BUDGET_NANOS) return software_inconsistency_into();
        const Entry& entry = found[i - 1];
        std::string parent_path = parent_of(entry.path);
        if (unflushed && unflushed->path != parent_path) {
            VSS_TRY_VOID(fsync_directory(unflushed->fd.get()));
            unflushed.reset();
        }
        VSS_TRY(sys::UniqueFd parent, remove_entry(root_fd, entry));
        VSS_TRY(Identity identity, read_fd_identity(parent.get()));
        // The same name now holding another directory: what was removed in the first is
        // flushed all the same.
        if (unflushed && unflushed->identity != identity) VSS_TRY_VOID(fsync_directory(unflushed->fd.get()));
        unflushed = Unflushed{std::move(parent_path), identity, std::move(parent)};
    }
    if (unflushed) VSS_TRY_VOID(fsync_directory(unflushed->fd.get()));
    return {};
}

Result<void> remove_stage_tree(int prefix_fd, const std::string& name, const Identity& expected) {
    {
        VSS_TRY(sys::UniqueFd stage, child_directory_identity(prefix_fd, name, expected));
        VSS_TRY_VOID(empty_stage(stage.get()));
    }
    VSS_TRY_VOID(remove_child_directory(prefix_fd, name, expected));
    return fsync_directory(prefix_fd);
}

}  // namespace vss::core::software
