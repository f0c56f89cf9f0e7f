#include "core/fs/tree_observation.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "core/digest/sha256.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/observation_retry.hpp"
#include "core/fs/path.hpp"
#include "core/fs/reader_pool.hpp"
#include "core/fs/regular_file.hpp"
#include "core/fs/remembered_files.hpp"
#include "core/json/utf8.hpp"
#include "core/state/durable_relative_path.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

using PathSet = std::set<std::string, std::less<>>;

std::unexpected<ProviderError> unavailable(std::string_view message, const sys::SysError& err) {
    return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
}

// A directory opened without following a link, shared by the reads of the files in it
// so that it stays open until the last of them is done. `listable` is false for one
// opened only to be passed through (search permission without read permission). `path`
// is how it is shown, and what the full paths of the files in it are made of when needed.
struct OpenDirectory {
    sys::UniqueFd fd;
    std::string path;
    bool listable = true;
};
using DirectoryRef = std::shared_ptr<const OpenDirectory>;

DirectoryRef share(sys::UniqueFd fd, std::string path, bool listable = true) {
    return std::make_shared<const OpenDirectory>(OpenDirectory{std::move(fd), std::move(path), listable});
}

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// A regular file as the listing saw it, read on a reader thread: it finds the kind and
// content digest of its entry, or no kind when the file vanished, or keeps the read's
// failure. The walk's entries are never touched by a reader; the results are put into
// them once every read is done. Kept small: one stays for every file until then.
struct FileRead {
    std::string name;
    std::size_t position = 0;  // of its entry in walk order
    std::string_view kind;     // empty: vanished
    std::string detail;
    std::unique_ptr<ProviderError> failure;
    // The bytes read and the status before, when the walk remembers files.
    struct Kept {
        struct stat status;
        std::string content;
    };
    std::unique_ptr<Kept> kept;
};

// Files of one directory read by one task, in walk order: a reader takes a run of them at
// a time, so that the pool's lock and wake-ups are paid once per batch rather than once
// per file, and a batch waiting holds one directory open, as a single file would.
struct ReadBatch {
    DirectoryRef dir;
    std::vector<FileRead> reads;
    RememberedFiles* remembered = nullptr;
};

// The status through an open descriptor, retried as any status read is.
Result<struct stat> descriptor_status(int fd, const std::string& full) {
    ObservationRetry retry;
    while (true) {
        auto st = sys::fstat(fd, full);
        if (st) return *st;
        if (!retry.another()) return unavailable("cannot stat " + full, st.error());
    }
}

std::string special_detail(mode_t mode) { return "special:" + std::string(special_file_type(mode)); }

const char* file_kind(mode_t mode) { return (mode & 0111) ? "file:x" : "file:-"; }

// The whole content of a file the walk remembers, hashed; none when it is not to be kept.
std::optional<sys::SysResult<std::string>> read_kept(int fd, const std::string& full, const struct stat& st,
                                                     RememberedFiles* remembered, FileRead& r) {
    if (remembered == nullptr || !remembered->offer(fd, st)) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    auto content = read_sized_descriptor(fd, size, full);
    if (!content) return std::unexpected(content.error());
    std::string digest = sha256_digest_text(*content);
    // A file that grew or shrank while it was read is digested as read, and not kept.
    if (content->size() == size) r.kept = std::make_unique<FileRead::Kept>(FileRead::Kept{st, std::move(*content)});
    return digest;
}

// Opens, checks and hashes one file in a single pass. What the descriptor shows is what
// is recorded: a file swapped for a pipe or device since it was listed is never read.
Result<void> read_file(const OpenDirectory& dir, FileRead& r, RememberedFiles* remembered) {
    ObservationRetry retry;
    const int dirfd = dir.fd.get();
    const std::string full = join_path(dir.path, r.name);
    while (true) {
        std::optional<sys::SysError> failure;
        bool opened = false;
        auto fd = sys::openat(dirfd, r.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0, full);
        if (fd) {
            opened = true;
            VSS_TRY(struct stat st, descriptor_status(fd->get(), full));
            if (!S_ISREG(st.st_mode)) {
                r.kind = file_kind(st.st_mode);
                r.detail = special_detail(st.st_mode);
                return {};
            }
            auto kept = read_kept(fd->get(), full, st, remembered, r);
            auto digest = kept ? std::move(*kept)
                               : hash_descriptor_sha256(fd->get(), full, static_cast<std::uint64_t>(st.st_size));
            if (digest) {
                r.kind = file_kind(st.st_mode);
                r.detail = std::move(*digest);
                return {};
            }
            failure = digest.error();
        } else {
            failure = fd.error();
        }
        if (failure->not_found()) return {};
        // Gone since it was listed: absent. Any other answer fails the read, never absence.
        if (auto again = sys::fstatat(dirfd, r.name, AT_SYMLINK_NOFOLLOW, full); !again) {
            if (again.error().not_found()) return {};
            return unavailable((opened ? "cannot read " : "cannot open ") + full, *failure);
        }
        if (!retry.another()) return unavailable((opened ? "cannot read " : "cannot open ") + full, *failure);
    }
}

void read_batch(ReadBatch& batch) {
    for (FileRead& r : batch.reads) {
        if (auto read = read_file(*batch.dir, r, batch.remembered); !read) {
            r.failure = std::make_unique<ProviderError>(std::move(read.error()));
        }
    }
    batch.dir.reset();  // the directory closes once its last file is read
}

// One walk on the calling thread: directories are opened beneath descriptors already
// held and listed once, with the types their listings record; files go to the reader
// pool. Entries are collected unsorted and sorted once at the end.
class Observer {
public:
    // `expected` is how many entries the walk is likely to meet (0: unknown). With
    // `remembered`, the bytes of the files it takes are kept there.
    Observer(const PathSet& excluded, std::size_t expected, RememberedFiles* remembered = nullptr)
        : excluded_(excluded), remembered_(remembered) {
        entries_.reserve(expected);
    }

    // Every root below the base, sorted and none below another.
    Result<void> roots(const DirectoryRef& base, const std::string& base_path,
                       const std::vector<std::string_view>& roots) {
        for (std::size_t i = 0; i < roots.size();) {
            // Roots in one directory one after another: a directory holding many of them
            // is listed once rather than each root's status read on its own.
            const std::string_view parent = parent_of(roots[i]);
            std::size_t end = i + 1;
            while (end < roots.size() && parent_of(roots[end]) == parent) ++end;
            VSS_TRY_VOID(root_group(base, base_path, roots, i, end));
            i = end;
        }
        return {};
    }

    Result<void> list(const DirectoryRef& dir, const std::string& dir_path, const std::string& rel) {
        auto listed = sys::list_directory_entries(dir->fd.get(), dir_path);
        if (!listed) return unavailable("cannot read an entry of " + dir_path, listed.error());
        for (sys::DirectoryEntry& e : *listed) {
            if (is_staging_file_name(e.name)) {
                irregular_staging_ |= e.type != DT_REG;
                continue;
            }
            std::string child;
            if (rel.empty()) {
                child = json::lossy_utf8(e.name);
            } else {
                child.reserve(rel.size() + 1 + e.name.size());
                child.append(rel).append(1, '/').append(json::lossy_utf8(e.name));
            }
            if (excluded_.contains(child)) continue;
            VSS_TRY_VOID(visit(dir, e.name, std::move(child), e.type));
        }
        return {};
    }

    bool irregular_staging() const { return irregular_staging_; }

    // Waits for the reads; the entries in path order, or the failure met first in walk
    // order, whether the walk's own (`walked`) or a read's. A read that ended by an
    // exception fails the whole walk beneath `base_path`: which files it left unread is
    // not known.
    Result<std::vector<TreeEntry>> finish(const std::string& base_path, Result<void> walked) {
        submit_open_batch();
        if (const std::optional<std::string> failed = pool_.wait()) {
            return fail(ProviderErrorKind::state_unavailable, "cannot read the files beneath " + base_path + ": " + *failed);
        }
        const std::size_t walk_failed_at = entries_.size();
        for (ReadBatch& batch : batches_) {
            for (FileRead& r : batch.reads) {
                if (r.failure) {
                    if (walked || r.position < walk_failed_at) return std::unexpected(*r.failure);
                    continue;
                }
                TreeEntry& e = entries_[r.position];
                e.kind = r.kind;
                e.detail = std::move(r.detail);
                if (r.kept && !e.kind.empty()) remembered_->remember(e.path, r.kept->status, std::move(r.kept->content));
            }
        }
        if (!walked) return std::unexpected(walked.error());
        // In place: a second array of thousands of entries would be memory touched anew.
        std::erase_if(entries_, [](const TreeEntry& e) { return e.kind.empty(); });
        // Entries of roots named one by one come in path order already.
        const auto by_path = [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; };
        if (!std::is_sorted(entries_.begin(), entries_.end(), by_path)) {
            std::sort(entries_.begin(), entries_.end(), by_path);
        }
        return std::move(entries_);
    }

private:
    static constexpr std::size_t LISTED_GROUP = 8;
    static constexpr std::size_t BATCH_FILES = 16;

    static std::string_view parent_of(std::string_view root) {
        const std::size_t slash = root.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : root.substr(0, slash);
    }

    // Roots [from, to) share a parent directory.
    Result<void> root_group(const DirectoryRef& base, const std::string& base_path,
                            const std::vector<std::string_view>& roots, std::size_t from, std::size_t to) {
        const std::string_view parent = parent_of(roots[from]);
        VSS_TRY(DirectoryRef dir, reach_parent(base, base_path, parent, roots[from]));
        if (!dir) return {};  // a directory on the way is absent
        const std::string parent_path = parent.empty() ? base_path : join_path(base_path, parent);
        // The listing sorted by name and searched, rather than a map built of it: a group
        // is often every file of its directory.
        std::optional<std::vector<sys::DirectoryEntry>> types;
        if (to - from >= LISTED_GROUP && dir->listable) {
            if (auto listed = sys::list_directory_entries(dir->fd.get(), parent_path)) {
                std::sort(listed->begin(), listed->end(), by_name);
                types = std::move(*listed);
            }
        }
        for (std::size_t i = from; i < to; ++i) {
            const std::string_view root = roots[i];
            const std::string name(parent.empty() ? root : root.substr(parent.size() + 1));
            unsigned char type = DT_UNKNOWN;
            if (types) {
                auto found = std::lower_bound(types->begin(), types->end(), name,
                                              [](const sys::DirectoryEntry& e, std::string_view n) { return e.name < n; });
                if (found == types->end() || found->name != name) continue;  // absent
                type = found->type;
            }
            VSS_TRY_VOID(visit(dir, name, json::lossy_utf8(root), type));
        }
        return {};
    }

    static bool by_name(const sys::DirectoryEntry& a, const sys::DirectoryEntry& b) { return a.name < b.name; }

    // The directory `parent` (relative, "" for the base) opened piece by piece without
    // following a link, reusing the pieces the previous root opened; none when a piece
    // is absent or neither a directory nor a link. Any other failure on the way, a link
    // included, is the root's status failure.
    Result<DirectoryRef> reach_parent(const DirectoryRef& base, const std::string& base_path, std::string_view parent,
                                      std::string_view root) {
        const std::vector<std::string_view> pieces = parent.empty() ? std::vector<std::string_view>{}
                                                                    : path_components(parent);
        std::size_t common = 0;
        while (common < pieces.size() && common < way_.size() && way_[common].first == pieces[common]) ++common;
        way_.resize(common);
        std::string path = base_path;
        for (std::size_t i = 0; i < common; ++i) path = join_path(path, pieces[i]);
        for (std::size_t i = common; i < pieces.size(); ++i) {
            const int at = i == 0 ? base->fd.get() : way_.back().second->fd.get();
            path = join_path(path, pieces[i]);
            const std::string name(pieces[i]);
            ObservationRetry retry;
            while (true) {
                auto dir = sys::openat(at, name, DIRECTORY_FLAGS, 0, path);
                if (!dir && dir.error().err == EACCES) {
                    // Passing through needs search permission only.
                    dir = sys::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, path);
                    if (dir) {
                        way_.emplace_back(name, share(std::move(*dir), path, false));
                        break;
                    }
                }
                if (dir) {
                    way_.emplace_back(name, share(std::move(*dir), path));
                    break;
                }
                // Nothing beneath a file of the user's where a directory was: the root is
                // absent. A link on the way is refused, never followed.
                if (sys::nothing_to_pass_through(at, name, dir.error())) return DirectoryRef();
                if (!retry.another()) return unavailable("cannot stat " + join_path(base_path, root), dir.error());
            }
        }
        return pieces.empty() ? base : way_.back().second;
    }

    // The entry `name` beneath `dir`, of the type its listing gave: its record and, for a
    // directory, its listing.
    Result<void> visit(const DirectoryRef& dir, const std::string& name, std::string rel, unsigned char type) {
        if (type == DT_REG) return queue_read(dir, name, std::move(rel));
        const std::string full = join_path(dir->path, name);
        if (type == DT_DIR) {
            auto opened = sys::openat(dir->fd.get(), name, DIRECTORY_FLAGS, 0, full);
            if (opened) {
                add(rel, "dir", "");
                return list(share(std::move(*opened), full), full, rel);
            }
            if (opened.error().not_found()) return {};
            // Anything but a directory now: read its status as for an unknown type.
            if (opened.error().err != ENOTDIR && opened.error().err != ELOOP) {
                return unavailable("cannot list " + full, opened.error());
            }
        }
        if (type == DT_LNK) return record_link(dir->fd.get(), name, full, std::move(rel));
        VSS_TRY(std::optional<struct stat> st, status(dir->fd.get(), name, full));
        if (!st) return {};
        if (S_ISREG(st->st_mode)) return queue_read(dir, name, std::move(rel));
        if (S_ISLNK(st->st_mode)) return record_link(dir->fd.get(), name, full, std::move(rel));
        if (!S_ISDIR(st->st_mode)) {
            add(std::move(rel), file_kind(st->st_mode), special_detail(st->st_mode));
            return {};
        }
        add(rel, "dir", "");
        auto opened = sys::openat(dir->fd.get(), name, DIRECTORY_FLAGS, 0, full);
        if (!opened) return unavailable("cannot list " + full, opened.error());
        return list(share(std::move(*opened), full), full, rel);
    }

    Result<void> queue_read(const DirectoryRef& dir, const std::string& name, std::string rel) {
        add(std::move(rel), "", "");
        if (open_batch_ && open_batch_->dir != dir) submit_open_batch();
        if (!open_batch_) {
            open_batch_ = &batches_.emplace_back(ReadBatch{dir, {}, remembered_});
            open_batch_->reads.reserve(BATCH_FILES);
        }
        open_batch_->reads.push_back(FileRead{name, entries_.size() - 1, {}, {}, {}, {}});
        if (open_batch_->reads.size() == BATCH_FILES) submit_open_batch();
        return {};
    }

    void submit_open_batch() {
        if (!open_batch_) return;
        ReadBatch* batch = open_batch_;
        open_batch_ = nullptr;
        pool_.submit([batch] { read_batch(*batch); });
    }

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

    Result<void> record_link(int dirfd, const std::string& name, const std::string& full, std::string rel) {
        ObservationRetry retry;
        while (true) {
            auto target = sys::readlinkat(dirfd, name, full);
            if (target) {
                add(std::move(rel), "link", json::lossy_utf8(*target));
                return {};
            }
            if (target.error().not_found()) return {};
            if (!retry.another()) return unavailable("cannot read link " + full, target.error());
        }
    }

    void add(std::string rel, std::string_view kind, std::string detail) {
        entries_.push_back(TreeEntry{std::move(rel), std::string(kind), std::move(detail)});
    }

    const PathSet& excluded_;
    RememberedFiles* remembered_;
    std::vector<TreeEntry> entries_;
    // Stable addresses: a submitted batch is the readers' until the pool is waited for.
    std::deque<ReadBatch> batches_;
    ReadBatch* open_batch_ = nullptr;  // still being filled by the walk
    std::vector<std::pair<std::string, DirectoryRef>> way_;
    bool irregular_staging_ = false;
    ReaderPool pool_;  // last, so that it waits for the reads before the rest goes
};

Result<void> require_directory(const std::string& base) {
    auto st = sys::stat(base);
    if (!st || !S_ISDIR(st->st_mode)) return fail(ProviderErrorKind::invalid_target, base + " is not a directory");
    return {};
}

// Roots without the excluded ones, sorted, unique, and none below another: views of the
// caller's texts, which outlive the walk (a recorded list of thousands is not copied).
std::vector<std::string_view> prepare_roots(const std::vector<std::string>& roots, const PathSet& excluded) {
    std::vector<std::string_view> kept;
    kept.reserve(roots.size());
    for (const std::string& root : roots) {
        if (!excluded.contains(root)) kept.emplace_back(root);
    }
    // Recorded lists are kept sorted already; the order is the same as the texts'.
    if (!std::is_sorted(kept.begin(), kept.end())) std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::vector<std::string_view> out;
    out.reserve(kept.size());
    for (const std::string_view root : kept) {
        bool below_another = false;
        for (std::size_t slash = root.find('/'); slash != std::string_view::npos && !below_another;
             slash = root.find('/', slash + 1)) {
            below_another = std::binary_search(kept.begin(), kept.end(), root.substr(0, slash));
        }
        if (!below_another) out.push_back(root);
    }
    return out;
}

// The base directory for listing when its permission allows, else for passing through.
Result<DirectoryRef> open_base(int dirfd, const std::string& name, const std::string& shown) {
    auto dir = sys::openat(dirfd, name, O_RDONLY | O_DIRECTORY, 0, shown);
    if (dir) return share(std::move(*dir), shown);
    if (dir.error().err == EACCES) {
        if (auto passing = sys::openat(dirfd, name, O_PATH | O_DIRECTORY, 0, shown)) return share(std::move(*passing), shown, false);
    }
    return unavailable("cannot list " + shown, dir.error());
}

Result<ObservedTree> observe_beneath(const DirectoryRef& base, const std::string& base_path,
                                     const std::vector<std::string>& roots, const std::vector<std::string>& excluded) {
    const PathSet excluded_set(excluded.begin(), excluded.end());
    const std::vector<std::string_view> prepared = prepare_roots(roots, excluded_set);
    for (const std::string_view root : prepared) VSS_TRY_VOID(validate_durable_relative_path(root));
    Observer observer(excluded_set, prepared.size());
    VSS_TRY(std::vector<TreeEntry> entries, observer.finish(base_path, observer.roots(base, base_path, prepared)));
    return ObservedTree{std::move(entries), observer.irregular_staging()};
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
    VSS_TRY(DirectoryRef dir, open_base(AT_FDCWD, base, base));
    VSS_TRY(ObservedTree observed, observe_beneath(dir, base, roots, excluded));
    return std::move(observed.entries);
}

Result<std::string> observe_tree(const std::string& base, const std::vector<std::string>& roots,
                                 const std::vector<std::string>& excluded) {
    VSS_TRY(std::vector<TreeEntry> entries, observe_tree_entries(base, roots, excluded));
    return tree_digest(entries);
}

Result<ObservedTree> observe_target(const CanonicalTarget& target, const std::vector<std::string>& roots,
                                    const std::vector<std::string>& excluded) {
    std::vector<std::string> all_excluded;
    all_excluded.reserve(excluded.size() + 1);
    all_excluded.push_back(target.state_dir_name);
    all_excluded.insert(all_excluded.end(), excluded.begin(), excluded.end());
    // Through the directory held since the target was resolved, never its path again.
    VSS_TRY(DirectoryRef dir, open_base(target.root->fd(), ".", target.path));
    return observe_beneath(dir, target.path, roots, all_excluded);
}

Result<std::string> digest_target_identity(const CanonicalTarget& target, const std::vector<std::string>& roots,
                                           const std::vector<std::string>& excluded) {
    VSS_TRY(ObservedTree observed, observe_target(target, roots, excluded));
    return tree_digest(observed.entries);
}

Result<std::string> digest_directory_tree(const std::string& directory, RememberedFiles* remembered) {
    VSS_TRY_VOID(require_directory(directory));
    if (remembered != nullptr) remembered->begin();
    auto dir = sys::open(directory, O_RDONLY | O_DIRECTORY);
    if (!dir) return unavailable("cannot list " + directory, dir.error());
    const PathSet none;
    Observer observer(none, 0, remembered);
    const DirectoryRef base = share(std::move(*dir), directory);
    VSS_TRY(std::vector<TreeEntry> entries, observer.finish(directory, observer.list(base, directory, "")));
    return tree_digest(entries);
}

}  // namespace vss::core
