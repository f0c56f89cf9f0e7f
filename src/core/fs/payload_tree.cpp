/*
 * Copies a directory tree depth first, and separately walks a tree to list its links and, on
 * request, its special files. Both walks read the names of an open directory, look at each entry
 * through that descriptor without following links, and recurse into subdirectories. The copy stops
 * with an error at a link, whereas the listing records it and goes on. Each level keeps its
 * directory open while its children are handled, so the depth of the tree sets how many
 * descriptors are held at once.
 */
#include "core/fs/payload_tree.hpp"

#include <algorithm>
#include <memory>

#include "core/error/system_failure.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/fs/regular_file.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

std::unexpected<ProviderError> unavailable(std::string message, std::optional<std::string> source = std::nullopt) {
    return fail(ProviderErrorKind::state_unavailable, std::move(message), std::move(source));
}

std::unexpected<ProviderError> unavailable(std::string_view message, const sys::SysError& err) {
    return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
}

// `follow` is set for the directory the caller named; directories met inside it are
// opened without following a link.
Result<void> capture_tree(const std::string& source, const std::string& destination, bool follow) {
    // Checked before anything is created, so that a link at the destination is refused before
    // directories are made or files written there.
    VSS_TRY_VOID(refuse_symlink_target(destination));
    if (auto made = create_directories(destination); !made) {
        return unavailable("cannot create " + destination, made.error());
    }
    auto dir = sys::open(source, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
    if (!dir) return unavailable("cannot list " + source, dir.error());
    auto names = sys::list_directory(dir->get(), source);
    if (!names) return unavailable("cannot read an entry of " + source, names.error());
    for (const std::string& name : *names) {
        const std::string entry = join_path(source, name);
        // The whole capture fails on such a name before its entry is looked at or copied.
        if (!json::is_valid_utf8(name)) return unavailable(unrecordable_name_message(entry));
        auto st = sys::fstatat(dir->get(), name, AT_SYMLINK_NOFOLLOW, entry);
        if (!st) return unavailable("cannot stat " + entry, st.error());
        if (S_ISLNK(st->st_mode)) {
            return fail(ProviderErrorKind::integrity_mismatch, entry + " is a symbolic link and is not captured");
        }
        const std::string target = join_path(destination, name);
        VSS_TRY_VOID(refuse_symlink_target(target));
        if (S_ISDIR(st->st_mode)) {
            // With `follow` false, a directory replaced by a link after the status above was read
            // makes the open fail instead of leading the walk elsewhere. Whatever is neither a
            // link nor a directory goes to the copy, which rejects pipes, sockets and devices
            // itself.
            VSS_TRY_VOID(capture_tree(entry, target, false));
        } else if (auto copied = copy_regular_file_at(dir->get(), name, entry, AT_FDCWD, target, target, false);
                   !copied) {
            return unavailable("cannot copy " + entry + " to " + target + ": " + copied.error(), copied.error());
        }
    }
    // Comes after the loop so that the names just created are covered. Subdirectories were already
    // synced by their own calls, children before parents.
    sync_directory(destination);
    return {};
}

}  // namespace

std::expected<void, std::string> copy_regular_file_at(int src_dir, const std::string& name, const std::string& source,
                                                      int dst_dir, const std::string& dst_name,
                                                      const std::string& destination, bool exclusive, bool flush) {
    auto in = open_entry_at(src_dir, name, source);
    if (!in) return std::unexpected(in.error().text());
    if (!in->regular()) return std::unexpected(std::string("the source is not a regular file"));
    const mode_t mode = in->status.st_mode & 07777;
    // Non-blocking, so that a pipe left at the destination cannot stall the open; made
    // owner-only, and given the source's mode once its bytes are there.
    const int create = exclusive ? O_EXCL : O_TRUNC;
    auto out = sys::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | create | O_NOFOLLOW | O_NONBLOCK, 0600, destination);
    if (!out) return std::unexpected(out.error().text());
    // A file this open created exclusively is a new regular file; one opened otherwise
    // may be anything that was there.
    if (!exclusive) {
        auto out_st = sys::fstat(out->get(), destination);
        if (!out_st) return std::unexpected(out_st.error().text());
        if (!S_ISREG(out_st->st_mode)) return std::unexpected(std::string("the destination is not a regular file"));
    }
    // One byte more than the size the file had when opened, so that a file that did not
    // grow is read whole by one call: a short read of a regular file is its end.
    const std::size_t size = static_cast<std::size_t>(std::max<off_t>(in->status.st_size, 0));
    std::unique_ptr<char[]> buffer(new char[std::min<std::size_t>(size + 1, 65536)]);
    const std::size_t chunk = std::min<std::size_t>(size + 1, 65536);
    std::size_t total = 0;
    while (true) {
        auto n = sys::read(in->fd.get(), buffer.get(), chunk, source);
        if (!n) return std::unexpected(n.error().text());
        if (*n == 0) break;
        auto w = sys::write_all(out->get(), std::string_view(buffer.get(), *n), destination);
        if (!w) return std::unexpected(w.error().text());
        total += *n;
        // Saves the extra read that would only confirm the end. A 10-byte file is read with a
        // chunk of 11, gets 10 bytes and stops here. If it has grown to 20, the reads give 11 and
        // 9, the total is not 10, and the loop runs on until a read returns 0. A file that shrank
        // also ends that way.
        if (*n < chunk && total == size) break;
    }
    // Set after the writes, because writing can clear the set-user-ID and set-group-ID bits. It
    // also bypasses the umask and replaces the mode of a file that already existed, to which the
    // 0600 above does not apply.
    if (auto m = sys::fchmod(out->get(), mode, destination); !m) return std::unexpected(m.error().text());
    if (!flush) return {};
    // Follows the mode change so that the flush covers it too. The file's name in its directory is
    // not flushed here; capture_tree syncs the directory for that.
    if (auto s = sys::fsync(out->get(), destination); !s) return std::unexpected(s.error().text());
    return {};
}

Result<void> capture_payload_tree(const std::string& source, const std::string& destination) {
    // The named source may itself be a link to a directory; links inside it are still refused.
    return capture_tree(source, destination, true);
}

namespace {

// The entries of the open directory `dir` (at `path`), each looked at beneath it.
Result<void> collect_links_below(int dir, const std::string& path, const std::string& relative,
                                 std::vector<std::string>& links, std::vector<std::string>* specials) {
    auto names = sys::list_directory(dir, path);
    if (!names) return unavailable("cannot read an entry of " + path, names.error());
    for (const std::string& name : *names) {
        const std::string child = join_path(path, name);
        // For reporting only: lookups use the raw name. Two names that differ only in invalid
        // bytes can give the same text here.
        const std::string child_relative = relative + "/" + json::lossy_utf8(name);
        auto st = sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW, child);
        if (!st) {
            // The entry vanished between the listing and this look, so there is nothing to report.
            // A directory that vanishes later, before it is opened below, is a failure.
            if (st.error().not_found()) continue;
            return unavailable("cannot stat " + child, st.error());
        }
        if (S_ISLNK(st->st_mode)) {
            links.push_back(child_relative);
            continue;
        }
        if (!S_ISDIR(st->st_mode)) {
            // Without `specials`, a pipe, socket or device is passed over silently.
            if (specials != nullptr && !S_ISREG(st->st_mode)) specials->push_back(child_relative);
            continue;
        }
        auto sub = sys::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, child);
        if (!sub) return unavailable("cannot list " + child, sub.error());
        VSS_TRY_VOID(collect_links_below(sub->get(), child, child_relative, links, specials));
    }
    return {};
}

}  // namespace

Result<void> collect_symbolic_links(const std::string& path, const std::string& relative,
                                    std::vector<std::string>& links, std::vector<std::string>* specials) {
    // lstat, so that a link at `path` itself is reported rather than the thing it points to.
    return collect_symbolic_links_from(sys::lstat(path), path, relative, links, specials);
}

Result<void> collect_symbolic_links_from(const sys::SysResult<struct stat>& st, const std::string& path,
                                         const std::string& relative, std::vector<std::string>& links,
                                         std::vector<std::string>* specials) {
    if (!st) {
        if (st.error().not_found()) return {};
        return unavailable("cannot stat " + path, st.error());
    }
    if (S_ISLNK(st->st_mode)) {
        // The link ends the walk here, so links inside the directory it may point to are not
        // listed.
        links.push_back(relative);
        return {};
    }
    if (!S_ISDIR(st->st_mode)) {
        if (specials != nullptr && !S_ISREG(st->st_mode)) specials->push_back(relative);
        return {};
    }
    // The status may be older than this open. If a link or a file has taken the directory's place
    // since, the flags make the open fail.
    auto dir = sys::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return unavailable("cannot list " + path, dir.error());
    return collect_links_below(dir->get(), path, relative, links, specials);
}

}  // namespace vss::core
