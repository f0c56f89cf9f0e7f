#include "core/fs/tree_observation.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/digest/sha256.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/observation_retry.hpp"
#include "core/fs/path.hpp"
#include "core/fs/regular_file.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

using PathSet = std::set<std::string, std::less<>>;

std::unexpected<ProviderError> unavailable(std::string message, const sys::SysError& err) {
    return fail(ProviderErrorKind::state_unavailable, std::move(message), err.text());
}

// One walk: entries are collected unsorted and sorted once at the end.
class Observer {
public:
    explicit Observer(const PathSet& excluded) : excluded_(excluded) {}

    std::vector<TreeEntry> take_sorted() {
        std::sort(entries_.begin(), entries_.end(),
                  [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
        return std::move(entries_);
    }

    // The entry `name` beneath `dirfd` (full path `full`): its status, its record and,
    // for a recorded directory, its listing.
    Result<void> visit(int dirfd, const std::string& name, const std::string& full, std::string rel) {
        VSS_TRY(std::optional<struct stat> st, status(dirfd, name, full));
        if (!st) return {};
        VSS_TRY(bool recorded, record(dirfd, name, full, rel, *st));
        if (!recorded || !S_ISDIR(st->st_mode)) return {};
        auto dir = sys::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, full);
        if (!dir) return unavailable("cannot list " + full, dir.error());
        return list(dir->get(), full, rel);
    }

    Result<void> list(int dirfd, const std::string& dir_path, const std::string& rel) {
        auto names = sys::list_directory(dirfd, dir_path);
        if (!names) return unavailable("cannot read an entry of " + dir_path, names.error());
        for (const std::string& name : *names) {
            if (is_staging_file_name(name)) continue;
            std::string child = json::lossy_utf8(name);
            if (!rel.empty()) child = rel + "/" + child;
            if (excluded_.contains(child)) continue;
            VSS_TRY_VOID(visit(dirfd, name, join_path(dir_path, name), std::move(child)));
        }
        return {};
    }

private:
    // The status without following a link; none when the entry is absent.
    Result<std::optional<struct stat>> status(int dirfd, const std::string& name, const std::string& full) {
        ObservationRetry retry;
        while (true) {
            auto st = sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, full);
            if (st) return std::optional<struct stat>(*st);
            if (st.error().not_found()) return std::optional<struct stat>();
            if (!retry.another()) return unavailable("cannot stat " + full, st.error());
        }
    }

    // Records the entry; false when it vanished meanwhile.
    Result<bool> record(int dirfd, const std::string& name, const std::string& full, const std::string& rel,
                        const struct stat& st) {
        if (S_ISDIR(st.st_mode)) return add(rel, "dir", "");
        if (S_ISLNK(st.st_mode)) return record_link(dirfd, name, full, rel);
        const char* kind = (st.st_mode & 0111) ? "file:x" : "file:-";
        if (!S_ISREG(st.st_mode)) return add(rel, kind, special_detail(st.st_mode));
        ObservationRetry retry;
        while (true) {
            std::optional<sys::SysError> failure;
            bool opened = false;
            if (auto entry = open_entry_at(dirfd, name, full)) {
                opened = true;
                // Replaced by a pipe or device since its status was read: never read it.
                if (!entry->regular()) return add(rel, kind, special_detail(entry->status.st_mode));
                auto digest = hash_descriptor_sha256(entry->fd.get(), full);
                if (digest) return add(rel, kind, std::move(*digest));
                failure = digest.error();
            } else {
                failure = entry.error();
            }
            if (failure->not_found()) return false;
            if (!sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, full)) return false;
            if (!retry.another()) return unavailable((opened ? "cannot read " : "cannot open ") + full, *failure);
        }
    }

    Result<bool> record_link(int dirfd, const std::string& name, const std::string& full, const std::string& rel) {
        ObservationRetry retry;
        while (true) {
            auto target = sys::readlinkat(dirfd, name, full);
            if (target) return add(rel, "link", json::lossy_utf8(*target));
            if (target.error().not_found()) return false;
            if (!retry.another()) return unavailable("cannot read link " + full, target.error());
        }
    }

    static std::string special_detail(mode_t mode) { return "special:" + std::string(special_file_type(mode)); }

    bool add(const std::string& rel, std::string_view kind, std::string detail) {
        entries_.push_back(TreeEntry{rel, std::string(kind), std::move(detail)});
        return true;
    }

    const PathSet& excluded_;
    std::vector<TreeEntry> entries_;
};

Result<void> require_directory(const std::string& base) {
    auto st = sys::stat(base);
    if (!st || !S_ISDIR(st->st_mode)) return fail(ProviderErrorKind::invalid_target, base + " is not a directory");
    return {};
}

// Roots without the excluded ones, sorted, unique, and none below another.
std::vector<std::string> prepare_roots(const std::vector<std::string>& roots, const PathSet& excluded) {
    PathSet kept;
    for (const std::string& root : roots) {
        if (!excluded.contains(root)) kept.insert(root);
    }
    std::vector<std::string> out;
    for (const std::string& root : kept) {
        bool below_another = false;
        for (std::size_t slash = root.find('/'); slash != std::string::npos && !below_another;
             slash = root.find('/', slash + 1)) {
            below_another = kept.contains(std::string_view(root).substr(0, slash));
        }
        if (!below_another) out.push_back(root);
    }
    return out;
}

}  // namespace

std::string tree_digest(const std::vector<TreeEntry>& sorted_entries) {
    static constexpr std::string_view ZERO("\0", 1);
    Sha256 h;
    for (const TreeEntry& e : sorted_entries) {
        h.update(e.path);
        h.update(ZERO);
        h.update(e.kind);
        h.update(ZERO);
        h.update(e.detail);
        h.update(ZERO);
    }
    return h.finish_text();
}

Result<std::vector<TreeEntry>> observe_tree_entries(const std::string& base, const std::vector<std::string>& roots,
                                                    const std::vector<std::string>& excluded) {
    VSS_TRY_VOID(require_directory(base));
    const PathSet excluded_set(excluded.begin(), excluded.end());
    Observer observer(excluded_set);
    for (const std::string& root : prepare_roots(roots, excluded_set)) {
        std::string full = join_path(base, root);
        VSS_TRY_VOID(observer.visit(AT_FDCWD, full, full, json::lossy_utf8(root)));
    }
    return observer.take_sorted();
}

Result<std::string> observe_tree(const std::string& base, const std::vector<std::string>& roots,
                                 const std::vector<std::string>& excluded) {
    VSS_TRY(std::vector<TreeEntry> entries, observe_tree_entries(base, roots, excluded));
    return tree_digest(entries);
}

Result<std::string> digest_target_identity(const CanonicalTarget& target, const std::vector<std::string>& roots,
                                           const std::vector<std::string>& excluded) {
    std::vector<std::string> all_excluded;
    all_excluded.reserve(excluded.size() + 1);
    all_excluded.push_back(target.state_dir_name);
    all_excluded.insert(all_excluded.end(), excluded.begin(), excluded.end());
    return observe_tree(target.path, roots, all_excluded);
}

Result<std::string> digest_directory_tree(const std::string& directory) {
    VSS_TRY_VOID(require_directory(directory));
    auto dir = sys::open(directory, O_RDONLY | O_DIRECTORY);
    if (!dir) return unavailable("cannot list " + directory, dir.error());
    const PathSet none;
    Observer observer(none);
    VSS_TRY_VOID(observer.list(dir->get(), directory, ""));
    return tree_digest(observer.take_sorted());
}

}  // namespace vss::core
