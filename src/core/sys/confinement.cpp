/*
 * Keeps a process-wide list of directories held open and turns an absolute path below one of them
 * into a descriptor and a last name. reach_confined picks the deepest live hold whose path text
 * contains the path, then walks from its descriptor one component at a time. Containment is
 * decided on text alone; the file system is asked only during the walk. The list has weak
 * references behind one mutex, so a hold lives as long as its callers keep it, and its destructor
 * takes its entry out.
 */
#include "core/sys/confinement.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace vss::core::sys {

namespace {

// The raw pointer is there for the destructor: by then `hold` has expired and can no longer be
// compared with the object going away.
struct Entry {
    const ConfinedDirectory* directory;
    std::weak_ptr<const ConfinedDirectory> hold;
};

struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

// The part of `path` below `dir`, or none when `path` is neither `dir` nor below it.
std::optional<std::string_view> below(std::string_view path, std::string_view dir) {
    if (!path.starts_with(dir)) return std::nullopt;
    std::string_view rest = path.substr(dir.size());
    if (rest.empty()) return rest;
    // With `dir` "/a/b", the path "/a/bc" leaves "c" and is no match, while "/a/b//c" leaves "//c"
    // and yields "c". The root has already taken the separator with it, so what follows it needs
    // none.
    if (rest.front() != '/' && dir != "/") return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest;
}

// The components of a relative path; none when one is "..", which could climb out.
std::optional<std::vector<std::string>> components(std::string_view rest) {
    std::vector<std::string> out;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        // Without the npos case, slash + 1 would wrap to 0 and `rest` would never get shorter.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // "a//./b" gives "a" and "b". An empty result therefore means the held directory itself.
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") return std::nullopt;
        out.emplace_back(piece);
    }
    return out;
}

// The innermost live hold containing `path`; with `skip_own`, one whose own path it is
// does not count.
ConfinedHold innermost(std::string_view path, bool skip_own) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    ConfinedHold best;
    for (const Entry& e : r.entries) {
        ConfinedHold hold = e.hold.lock();
        if (!hold) continue;
        auto rest = below(path, hold->path());
        if (!rest) continue;
        auto pieces = components(*rest);
        // A path with ".." has no pieces and is not skipped, so that reach_confined finds its hold
        // and refuses it.
        if (skip_own && pieces && pieces->empty()) continue;
        // Every candidate is a prefix of the same path, so the longer text is the deeper
        // directory; on equal length the later entry wins.
        if (!best || hold->path().size() >= best->path().size()) best = std::move(hold);
    }
    return best;
}

// Opens `name` beneath `dirfd` as a directory to walk through, never following a link.
std::expected<UniqueFd, int> step(int dirfd, const std::string& name) {
    const int fd = retry_interrupted(
        [&] { return ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd != -1) return UniqueFd(fd);
    int err = errno;
    // With O_DIRECTORY a link can answer ENOTDIR just as a plain file does; a second look at the
    // entry tells them apart.
    if (err == ENOTDIR || err == ELOOP) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    return std::unexpected(err);
}

}  // namespace

ConfinedDirectory::~ConfinedDirectory() {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    std::erase_if(r.entries, [this](const Entry& e) { return e.directory == this || e.hold.expired(); });
}

ConfinedHold confine_directory(std::string path, UniqueFd fd) {
    if (ConfinedHold existing = find_confined_directory(path)) {
        struct stat mine {}, theirs {};
        // A failed fstat on either side counts as another directory: a new hold is registered and,
        // being later, is the one found from then on.
        if (::fstat(fd.get(), &mine) == 0 && ::fstat(existing->fd(), &theirs) == 0 && mine.st_dev == theirs.st_dev &&
            mine.st_ino == theirs.st_ino) {
            return existing;
        }
    }
    auto hold = std::make_shared<const ConfinedDirectory>(std::move(path), std::move(fd));
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    r.entries.push_back(Entry{hold.get(), hold});
    return hold;
}

SysResult<ConfinedHold> hold_directory(const std::string& path) {
    // The plain system call, because this layer's own open would go through an earlier hold of the
    // path.
    const int fd = retry_interrupted(
        [&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd == -1) return std::unexpected(SysError{"open", path, errno});
    return confine_directory(path, UniqueFd(fd));
}

ConfinedHold find_confined_directory(std::string_view path) {
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    // The latest hold of a path wins: an earlier one may be of a directory since replaced.
    for (auto e = r.entries.rbegin(); e != r.entries.rend(); ++e) {
        ConfinedHold hold = e->hold.lock();
        if (hold && hold->path() == path) return hold;
    }
    return nullptr;
}

std::optional<std::expected<Reached, int>> reach_confined(std::string_view path, OwnPath own) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    ConfinedHold hold = innermost(path, own == OwnPath::as_name);
    if (!hold) return std::nullopt;
    auto pieces = components(*below(path, hold->path()));
    // Returning none here would send the caller to the plain path, past the held directory.
    if (!pieces) return std::expected<Reached, int>(std::unexpect, EXDEV);
    Reached reached;
    // Read before the move, which leaves `hold` null.
    reached.dirfd = hold->fd();
    reached.held = std::move(hold);
    if (pieces->empty()) {
        reached.name = ".";
        return reached;
    }
    // The path of each directory on the way, built only for a test's fault hook.
    const bool hooked = fault_hook_installed();
    std::string walked = hooked ? reached.held->path() : std::string();
    // For a hold of "/t" and the path "/t/a/b/c", "a" and "b" are opened here and "c" is left as
    // the name.
    for (std::size_t i = 0; i + 1 < pieces->size(); ++i) {
        if (hooked) {
            if (walked.empty() || walked.back() != '/') walked += '/';
            walked += (*pieces)[i];
            if (int err = injected_fault("open", walked)) return std::expected<Reached, int>(std::unexpect, err);
        }
        auto next = step(reached.dirfd, (*pieces)[i]);
        if (!next) return std::expected<Reached, int>(std::unexpect, next.error());
        // Replaced only after the step, which may still have been using the descriptor kept here.
        reached.owned = std::move(*next);
        reached.dirfd = reached.owned.get();
    }
    reached.name = std::move(pieces->back());
    return reached;
}

}  // namespace vss::core::sys
