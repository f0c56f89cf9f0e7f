/*
 * Measures a directory tree into a running digest by recursion: a directory is recorded, its names
 * are listed and sorted, and its entries go to the subdirectory, file or link step. One PrefixWalk
 * is passed by reference through all of it, so the clock and the counts of entries, bytes and
 * collected data bound the whole walk, not one directory. What has been read is looked at again
 * afterwards, and a difference ends the walk with an error. The digest and entries then hold part
 * of the tree, so a caller must drop them.
 */
#include "core/software/prefix_tree.hpp"

#include <algorithm>

#include "core/json/utf8.hpp"
#include "core/software/content_memo.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/kept_paths.hpp"
#include "core/sys/sys.hpp"
#include "core/fs/path.hpp"

namespace vss::core::software {

namespace {

// O_NOFOLLOW makes the open fail where a link has taken the directory's place since it was looked
// at.
constexpr int DIRECTORY_OPEN = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
// Non-blocking, so that a FIFO put in a file's place can never hold the walk.
constexpr int FILE_OPEN = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;

std::unexpected<ProviderError> refused() { return std::unexpected(observation_limit_error()); }

std::unexpected<ProviderError> failed(const sys::SysError& error) {
    return std::unexpected(observation_limit_error(error.text()));
}

// Keeps the set-user-ID, set-group-ID and sticky bits along with the nine access bits, and drops
// the file type.
std::uint32_t permission_bits(const struct stat& st) { return static_cast<std::uint32_t>(st.st_mode & 07777); }

bool out_of_time(const PrefixWalk& walk) {
    // A clock reading before the start counts as no time.
    std::int64_t elapsed = sys::monotonic_nanos() - walk.start;
    return elapsed > OBSERVATION_TIME_LIMIT_NANOS;
}

Result<void> check_time(const PrefixWalk& walk) {
    if (out_of_time(walk)) return refused();
    return {};
}

// Leaving out the record of "bin" does not leave out its contents, which the walk still visits and
// records. With modes omitted, a directory changed from 0755 to 0555 gives the same record.
// Identities go into the digest alone, not into the collected entries.
Result<void> record_directory(PrefixWalk& walk, const std::string& relative, const struct stat& st) {
    if (walk.omit_bin_record && relative == "bin") return {};
    const std::uint32_t mode = walk.omit_directory_modes ? 0 : permission_bits(st);
    VSS_TRY_VOID(record_tree_entry(walk, relative, EntryKind::directory, mode, {}));
    if (walk.feed_identities) {
        digest_update_framed(walk.digest, big_endian_u64(static_cast<std::uint64_t>(st.st_dev)));
        digest_update_framed(walk.digest, big_endian_u64(static_cast<std::uint64_t>(st.st_ino)));
    }
    return {};
}

// The names of one directory that the visit goes on with, counted and sorted by bytes.
Result<std::vector<std::string>> listed_names(PrefixWalk& walk, int dirfd, const std::string& relative,
                                              std::uint32_t depth, std::string_view top_excluded) {
    auto names = sys::list_directory(dirfd, relative);
    if (!names) return failed(names.error());
    std::vector<std::string> kept;
    kept.reserve(names->size());
    for (std::string& name : *names) {
        VSS_TRY_VOID(check_time(walk));
        // Of a prefix, its metadata and what a repair kept are no part of what is measured.
        if (depth == 0 && (name == top_excluded ||
                           (!top_excluded.empty() && (name == PREFIX_METADATA_DIR_NAME || is_kept_name(name))))) {
            continue;
        }
        // Counted before excluded paths and entries kept aside are dropped, so those use up the
        // limit too. Entry 65,536 passes and the next is refused, before anything in this
        // directory is visited.
        if (++walk.entry_count > OBSERVATION_ENTRY_LIMIT) return refused();
        kept.push_back(std::move(name));
    }
    // The system lists names in no fixed order, and the digest depends on the order of its
    // records, so equal trees need this sort to give equal digests.
    std::sort(kept.begin(), kept.end());
    return kept;
}

// No descriptor is held on the link, so reading its target a second time is the check that it did
// not change. The record has already been fed by then.
Result<void> record_link(PrefixWalk& walk, int dirfd, const std::string& name, const std::string& relative,
                         const struct stat& st) {
    auto target = sys::readlinkat(dirfd, name, relative);
    if (!target) return failed(target.error());
    if (!json::is_valid_utf8(*target) || target->size() > OBSERVATION_NAME_LIMIT) return refused();
    VSS_TRY_VOID(record_tree_entry(walk, relative, EntryKind::link, permission_bits(st), *target));
    auto again = sys::readlinkat(dirfd, name, relative);
    if (!again) return failed(again.error());
    if (*again != *target) return refused();
    return {};
}

// The SHA-256 of an open file's content, read to its end; `total` counts what was read.
Result<Sha256Bytes> read_prefix_file(PrefixWalk& walk, int fd, const std::string& relative, std::uint64_t size,
                                     std::uint64_t& total) {
    // One buffer per thread serves file after file; just the `n` bytes of the latest read are
    // hashed, so what an earlier file left in it does no harm.
    thread_local std::string buffer(OBSERVATION_READ_SIZE, '\0');
    Sha256 content;
    while (true) {
        VSS_TRY_VOID(check_time(walk));
        auto n = sys::read(fd, buffer.data(), buffer.size(), relative);
        if (!n) return failed(n.error());
        if (*n == 0) break;
        walk.file_bytes += *n;
        total += *n;
        // Stops at the first read past the expected size, so a file that keeps growing cannot
        // prolong the loop. One that ends short is caught by hash_prefix_file, which compares
        // `total` with the size.
        if (walk.file_bytes > OBSERVATION_FILE_BYTES_LIMIT || total > size) return refused();
        content.update(buffer.data(), *n);
    }
    return content.finish();
}

Result<void> visit_subdirectory(PrefixWalk& walk, int dirfd, const std::string& name, const std::string& relative,
                                std::uint32_t depth, std::string_view top_excluded) {
    auto child = sys::openat(dirfd, name, DIRECTORY_OPEN, 0, relative);
    if (!child) return failed(child.error());
    VSS_TRY_VOID(observe_prefix_tree(walk, child->get(), relative, depth + 1, top_excluded));
    auto visited = sys::fstat(child->get(), relative);
    if (!visited) return failed(visited.error());
    // The child's descriptor stays on the same directory even if that is renamed, so the name is
    // opened again to find out whether another directory has replaced it.
    auto reopened = sys::openat(dirfd, name, DIRECTORY_OPEN, 0, relative);
    if (!reopened) return failed(reopened.error());
    auto now = sys::fstat(reopened->get(), relative);
    if (!now) return failed(now.error());
    if (!same_observed_metadata(*visited, *now)) return refused();
    return {};
}

// Here `relative` is the path of the directory holding `name`, not of the entry itself as in
// hash_prefix_file.
Result<bool> kept_aside_by_installation(const PrefixWalk& walk, int dirfd, const std::string& name,
                                       const std::string& relative, const struct stat& st) {
    // A real directory at the version's name is still measured.
    if (relative.empty()) return walk.kept_aside_version && name == *walk.kept_aside_version && !S_ISDIR(st.st_mode);
    if (relative != "bin" || !walk.kept_aside_command) return false;
    const auto names = exposure_file_names(*walk.kept_aside_command);
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        if (name != names[slot]) continue;
        auto unstampable = unstampable_bin_entry(dirfd, name, slot);
        if (!unstampable) return std::unexpected(observation_limit_error(unstampable.error().display()));
        return *unstampable;
    }
    return false;
}

}  // namespace

ProviderError observation_limit_error(std::optional<std::string> source) {
    return make_error(ProviderErrorKind::state_unavailable, std::string(OBSERVATION_FAILURE_MESSAGE),
                      std::move(source));
}

ProviderError unrecordable_name_error(std::string_view path) {
    return make_error(ProviderErrorKind::state_unavailable, unrecordable_name_message(path));
}

// Access time is left out, since the walk's own reads may move it.
bool same_observed_metadata(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           sys::same_time(a.st_mtim, b.st_mtim) && permission_bits(a) == permission_bits(b);
}

Result<void> record_tree_entry(PrefixWalk& walk, const std::string& path, EntryKind kind, std::uint32_t mode,
                               std::string_view detail) {
    digest_update_framed(walk.digest, path);
    digest_update_framed(walk.digest, entry_kind_name(kind));
    digest_update_framed(walk.digest, big_endian_u32(mode));
    digest_update_framed(walk.digest, detail);
    // The digest has its record by now; the collection limit below applies just to walks that keep
    // entries.
    if (!walk.entries) return {};
    std::string payload;
    switch (kind) {
        case EntryKind::directory: break;
        case EntryKind::file: payload = lower_hex(detail); break;
        case EntryKind::link:
            if (!json::is_valid_utf8(detail)) return refused();
            payload = std::string(detail);
            break;
    }
    // A file "bin/tool" costs 8 bytes of path, 64 of hex digest and 128 of overhead: 200 in all.
    walk.collection_budget += payload.size() + path.size() + COLLECTED_ENTRY_OVERHEAD;
    if (walk.collection_budget > OBSERVATION_COLLECTION_LIMIT) return refused();
    walk.entries->push_back(Entry{path, kind, mode, std::move(payload)});
    return {};
}

Result<void> hash_prefix_file(PrefixWalk& walk, int dirfd, const std::string& name, const std::string& relative) {
    // Taken before the open, so it is no later than any metadata or content read below.
    const SettleReference since = SettleReference::now();
    auto fd = sys::openat(dirfd, name, FILE_OPEN, 0, relative);
    if (!fd) return failed(fd.error());
    auto first = sys::fstat(fd->get(), relative);
    if (!first) return failed(first.error());
    const struct stat f0 = *first;
    // Asked of the open descriptor, because the entry may have been replaced since the caller
    // looked at its type.
    if (!S_ISREG(f0.st_mode)) return refused();
    const auto size = static_cast<std::uint64_t>(f0.st_size);
    // `file_bytes` is within the limit whenever the walk goes on, so the subtraction cannot wrap.
    // With 7 GiB counted, a file over 1 GiB is refused unread.
    if (size > OBSERVATION_FILE_BYTES_LIMIT - walk.file_bytes) return refused();

    // A file this run has read whole and that has not changed since is not read again.
    const std::optional<Sha256Bytes> recalled = recall_content_digest(f0);
    std::uint64_t total = 0;
    Sha256Bytes digest{};
    if (recalled) {
        // A recalled file counts in full, so the content limit falls at the same place whether
        // files are read or recalled.
        walk.file_bytes += size;
        total = size;
        digest = *recalled;
    } else {
        VSS_TRY(digest, read_prefix_file(walk, fd->get(), relative, size, total));
    }

    auto reopened = sys::openat(dirfd, name, FILE_OPEN, 0, relative);
    if (!reopened) return failed(reopened.error());
    if (total != size) return refused();
    auto now = sys::fstat(fd->get(), relative);
    if (!now) return failed(now.error());
    auto named = sys::fstat(reopened->get(), relative);
    if (!named) return failed(named.error());
    // The open file and the file now at the name must both match the first look: one shows a
    // change during reading, the other a replacement.
    if (!same_observed_metadata(*now, f0) || !same_observed_metadata(*named, f0)) return refused();
    // Stored after the comparisons, so a digest of a file seen to change is not remembered.
    if (!recalled) remember_content_digest(fd->get(), since, f0, *now, digest);

    return record_tree_entry(walk, relative, EntryKind::file, permission_bits(f0),
                             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<void> observe_prefix_tree(PrefixWalk& walk, int dirfd, const std::string& relative, std::uint32_t depth,
                                 std::string_view top_excluded) {
    // The start has depth 0, so a directory at depth 64 is still visited and one at 65 is refused.
    if (out_of_time(walk) || depth > OBSERVATION_DEPTH_LIMIT) return refused();
    auto before = sys::fstat(dirfd, relative);
    if (!before) return failed(before.error());
    VSS_TRY_VOID(record_directory(walk, relative, *before));

    VSS_TRY(std::vector<std::string> names, listed_names(walk, dirfd, relative, depth, top_excluded));
    for (const std::string& name : names) {
        VSS_TRY_VOID(check_time(walk));
        std::string path = relative.empty() ? name : relative + "/" + name;
        if (!json::is_valid_utf8(name)) {
            return std::unexpected(
                unrecordable_name_error(walk.shown_root.empty() ? path : walk.shown_root + "/" + path));
        }
        if (name.size() > OBSERVATION_NAME_LIMIT) return refused();
        if (path.size() > OBSERVATION_NAME_LIMIT) return refused();
        // Skipped before its metadata is read; for a directory this leaves out everything below
        // it.
        if (walk.excluded_paths.contains(path)) continue;
        auto st = sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, path);
        if (!st) return failed(st.error());
        // An operation that found no directory `bin` measures none: what stood there instead
        // is no part of what it leaves alone; nor is what its installation keeps aside.
        if (walk.omit_bin_record && path == "bin" && !S_ISDIR(st->st_mode)) continue;
        VSS_TRY(bool kept_aside, kept_aside_by_installation(walk, dirfd, name, relative, *st));
        if (kept_aside) continue;
        if (S_ISDIR(st->st_mode)) {
            VSS_TRY_VOID(visit_subdirectory(walk, dirfd, name, path, depth, top_excluded));
        } else if (S_ISREG(st->st_mode)) {
            VSS_TRY_VOID(hash_prefix_file(walk, dirfd, name, path));
        } else if (S_ISLNK(st->st_mode)) {
            VSS_TRY_VOID(record_link(walk, dirfd, name, path, *st));
        } else {
            // FIFOs, sockets and devices end the walk here, unless one of the skips above has
            // passed over them.
            return refused();
        }
    }

    // Adding, removing or renaming an entry moves the directory's modification time, so this
    // comparison covers the whole span from listing the names to finishing the last one.
    auto after = sys::fstat(dirfd, relative);
    if (!after) return failed(after.error());
    if (!same_observed_metadata(*before, *after)) return refused();
    return {};
}

}  // namespace vss::core::software
