/*
 * Records the files and directories below chosen roots, with content digests and permission bits,
 * and can compare, digest or put back such a record. Verification is a second capture compared
 * with the first, so whatever the walk skips goes unnoticed there too. A restore checks the
 * payload, writes files through one batch, sets directory modes last and then checks both payload
 * and target. Applying a snapshot first removes from the target what does not fit it, then runs
 * that same restore.
 */
#include "core/fs/native_snapshot.hpp"

#include <algorithm>

#include "core/digest/sha256.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/fs/regular_file.hpp"
#include "core/fs/write_batch.hpp"
#include "core/json/utf8.hpp"
#include "core/state/durable_relative_path.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

std::unexpected<ProviderError> inaccessible(const std::string& path, const sys::SysError& err) {
    return std::unexpected(
        system_failure(ProviderErrorKind::state_unavailable, "cannot access native snapshot member " + path, err));
}

std::unexpected<ProviderError> inventory_mismatch() {
    return fail(ProviderErrorKind::integrity_mismatch, "native snapshot inventory does not match");
}

// std::unique drops only neighbouring duplicates, hence the sort. The fixed order also keeps the
// digest independent of the order in which the caller listed the paths.
void sort_unique(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

bool equal_or_below(const std::string& path, const std::string& ancestor) {
    return path == ancestor || lies_below(path, ancestor);
}

// Walks one root at a time and adds what it finds to the snapshot it was given. The first error
// ends the walk, so a failed capture yields no snapshot.
class Capture {
public:
    Capture(const std::string& base, NativeSnapshot& snapshot) : base_(base), snapshot_(snapshot) {}

    // Checks the root's components from the base without following a link, then walks it.
    Result<void> root(const std::string& root) {
        // For base /t and root a/b this looks at /t/a and then /t/a/b. The base itself is not
        // checked, so it may be reached through a link.
        std::string so_far = base_;
        for (std::string_view piece : path_components(root)) {
            so_far = join_path(so_far, piece);
            auto st = sys::lstat(so_far);
            if (!st) {
                // An absent root is not an error: it stays listed in `roots` without entries, and
                // applying the snapshot then removes what the target has there.
                if (st.error().not_found()) return {};
                return inaccessible(so_far, st.error());
            }
            if (S_ISLNK(st->st_mode)) {
                return fail(ProviderErrorKind::integrity_mismatch, "native snapshot refuses symbolic links");
            }
        }
        return member(root);
    }

private:
    bool is_excluded(const std::string& p) const {
        return std::any_of(snapshot_.excluded.begin(), snapshot_.excluded.end(),
                           [&](const std::string& e) { return equal_or_below(p, e); });
    }

    bool has_excluded_below(const std::string& p) const {
        return std::any_of(snapshot_.excluded.begin(), snapshot_.excluded.end(),
                           [&](const std::string& e) { return lies_below(e, p); });
    }

    Result<void> member(const std::string& p) {
        // Asked before the lstat, so an excluded entry may be of a kind the walk would refuse, or
        // be unreadable, without failing the capture.
        if (is_excluded(p)) return {};
        const std::string full = join_path(base_, p);
        auto st = sys::lstat(full);
        if (!st) {
            if (st.error().not_found()) return {};
            return inaccessible(full, st.error());
        }
        const std::uint32_t permissions = st->st_mode & 07777;
        if (S_ISREG(st->st_mode)) {
            VSS_TRY(std::string digest, digest_file(full, p));
            snapshot_.entries[p] = NativeSnapshot::Member{std::move(digest), permissions};
            return {};
        }
        // Since lstat does not follow links, a symbolic link ends up here and is refused, as are
        // sockets, FIFOs and devices.
        if (!S_ISDIR(st->st_mode)) return unsupported(p);
        // With a/b/c excluded, neither a nor a/b becomes an entry, while a file a/x still does.
        // The modes of such directories are thus neither compared nor restored, and applying a
        // snapshot does not remove them.
        if (!has_excluded_below(p)) snapshot_.entries[p] = NativeSnapshot::Member{std::nullopt, permissions};
        auto dir = sys::open(full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!dir) return inaccessible(full, dir.error());
        auto names = sys::list_directory(dir->get(), full);
        if (!names) return inaccessible(full, names.error());
        for (const std::string& name : *names) {
            // Paths become keys of the snapshot's JSON form. The name is judged before the
            // exclusions are asked, so a bad name fails the capture in any case.
            if (!json::is_valid_utf8(name)) {
                return fail(ProviderErrorKind::integrity_mismatch, "native snapshot member name is not UTF-8");
            }
            VSS_TRY_VOID(validate_durable_relative_path(name));
            VSS_TRY_VOID(member(p + "/" + name));
        }
        return {};
    }

    // The content digest of a member seen as a regular file; one that turned into
    // something else since is refused without being read.
    Result<std::string> digest_file(const std::string& full, const std::string& p) {
        auto entry = open_entry_at(AT_FDCWD, full, full);
        if (!entry) {
            return std::unexpected(
                system_failure(ProviderErrorKind::state_unavailable, "cannot open " + full, entry.error()));
        }
        if (!entry->regular()) return unsupported(p);
        auto digest = hash_descriptor_sha256(entry->fd.get(), full);
        if (!digest) {
            return std::unexpected(
                system_failure(ProviderErrorKind::state_unavailable, "cannot read " + full, digest.error()));
        }
        return std::move(*digest);
    }

    static std::unexpected<ProviderError> unsupported(const std::string& p) {
        return fail(ProviderErrorKind::integrity_mismatch, "native snapshot refuses unsupported entry " + p);
    }

    // Both are references and must outlive the Capture. The snapshot's `excluded` has to be filled
    // in before the first root is walked, since the walk reads it from there.
    const std::string& base_;
    NativeSnapshot& snapshot_;
};

// The whole content of a payload member, never reading anything but a regular file.
Result<std::string> read_member(const std::string& source) {
    auto entry = open_entry_at(AT_FDCWD, source, source);
    if (!entry) return inaccessible(source, entry.error());
    // No call failed here; EINVAL is supplied so that a wrong kind of entry is reported in the
    // same form as a failed open.
    if (!entry->regular()) return inaccessible(source, sys::SysError{"open", source, EINVAL});
    auto content = sys::read_to_end(entry->fd.get(), source);
    if (!content) return inaccessible(source, content.error());
    return std::move(*content);
}

Result<void> make_member_directories(const std::string& target, const std::string& directory) {
    VSS_TRY_VOID(ensure_no_symlink_in_path(target, directory));
    if (auto made = create_directories(directory); !made) return inaccessible(directory, made.error());
    return {};
}

}  // namespace

std::string_view snapshot_base_root_name(SnapshotBaseRoot base_root) {
    return base_root == SnapshotBaseRoot::parent ? "parent" : "target";
}

Result<NativeSnapshot> capture_native_snapshot(const std::string& base, const std::vector<std::string>& roots,
                                               const std::vector<std::string>& excluded) {
    for (const std::string& r : roots) VSS_TRY_VOID(validate_durable_relative_path(r));
    for (const std::string& e : excluded) VSS_TRY_VOID(validate_durable_relative_path(e));
    NativeSnapshot snapshot;
    std::vector<std::string> all_roots = roots;
    sort_unique(all_roots);
    snapshot.excluded = excluded;
    sort_unique(snapshot.excluded);
    // Roots a, a/x and b with b excluded leave only a: a/x is reached by walking a, and b would
    // yield nothing. This keeps an entry from being walked twice.
    for (const std::string& r : all_roots) {
        bool below_root = std::any_of(all_roots.begin(), all_roots.end(),
                                      [&](const std::string& other) { return lies_below(r, other); });
        bool excluded_root = std::any_of(snapshot.excluded.begin(), snapshot.excluded.end(),
                                         [&](const std::string& e) { return equal_or_below(r, e); });
        if (!below_root && !excluded_root) snapshot.roots.push_back(r);
    }
    Capture capture(base, snapshot);
    for (const std::string& r : snapshot.roots) VSS_TRY_VOID(capture.root(r));
    return snapshot;
}

json::Value native_snapshot_to_json(const NativeSnapshot& snapshot) {
    json::Value out = json::Value::object();
    // Only `parent` is written out. The digest is taken over this JSON, so naming the default as
    // well would change the digest of every snapshot that has it.
    if (snapshot.base_root == SnapshotBaseRoot::parent) out.insert("base_root", "parent");
    json::Array roots(snapshot.roots.begin(), snapshot.roots.end());
    json::Array excluded(snapshot.excluded.begin(), snapshot.excluded.end());
    out.insert("roots", std::move(roots));
    out.insert("excluded", std::move(excluded));
    json::Value entries = json::Value::object();
    for (const auto& [path, member] : snapshot.entries) {
        // A null digest is what marks a directory, here as in the entries themselves.
        json::Value digest = member.digest ? json::Value(*member.digest) : json::Value(nullptr);
        entries.insert(path, json::make_object({{"digest", std::move(digest)}, {"permissions", member.permissions}}));
    }
    out.insert("entries", std::move(entries));
    return out;
}

Result<std::string> native_snapshot_digest(const NativeSnapshot& snapshot) {
    auto digest = tagged_canonical_digest(NATIVE_SNAPSHOT_TAG, native_snapshot_to_json(snapshot));
    if (!digest) {
        return fail(ProviderErrorKind::integrity_mismatch, "cannot encode native snapshot", digest.error().display());
    }
    return std::move(*digest);
}

Result<void> verify_native_snapshot(const NativeSnapshot& snapshot, const std::string& directory) {
    VSS_TRY(NativeSnapshot found, capture_native_snapshot(directory, snapshot.roots, snapshot.excluded));
    // The capture does not set `base_root`, as it cannot tell it from the directory, so it is
    // copied over before the comparison.
    found.base_root = snapshot.base_root;
    if (found != snapshot) return inventory_mismatch();
    return {};
}

Result<void> restore_native_snapshot(const NativeSnapshot& snapshot, const std::string& payload,
                                     const std::string& target) {
    // Nothing in the target is touched until the payload has proved to match.
    VSS_TRY_VOID(verify_native_snapshot(snapshot, payload));
    WriteBatch batch;
    for (const auto& [path, member] : snapshot.entries) {
        const std::string destination = join_path(target, path);
        if (!member.digest) {
            VSS_TRY_VOID(make_member_directories(target, destination));
            continue;
        }
        // The parent may have no entry of its own, as when it holds an excluded path, so it cannot
        // be taken for made by an earlier round.
        VSS_TRY_VOID(make_member_directories(target, *parent_path(destination)));
        VSS_TRY(std::string content, read_member(join_path(payload, path)));
        // The mode goes with the content, so a crash never leaves the file with another.
        VSS_TRY_VOID(replace_file_durably_beneath(target, destination, content, member.permissions, &batch));
    }
    // The batch renames the staged files into place, which needs write permission on their
    // directories. A directory set to 0555 before this would refuse an ordinary user's renames.
    VSS_TRY_VOID(batch.commit());
    // A directory's own mode last, deepest first, so that a read-only directory does not
    // stop what goes inside it.
    for (auto it = snapshot.entries.rbegin(); it != snapshot.entries.rend(); ++it) {
        if (!it->second.digest) VSS_TRY_VOID(restore_member_permissions(join_path(target, it->first), it->second.permissions));
    }
    // The members were read one by one after the first check, so the payload is checked again for
    // a change in between.
    VSS_TRY_VOID(verify_native_snapshot(snapshot, payload));
    return verify_native_snapshot(snapshot, target);
}

Result<void> apply_native_snapshot(const NativeSnapshot& snapshot, const std::string& payload,
                                   const std::string& target) {
    // The restore makes this check too, but by then the removals below would already have
    // happened.
    VSS_TRY_VOID(verify_native_snapshot(snapshot, payload));
    VSS_TRY(NativeSnapshot present, capture_native_snapshot(target, snapshot.roots, snapshot.excluded));
    // What the snapshot puts back at the same path as the same kind stays, to be rewritten
    // in place: a file then keeps its owner, group, ACL and attributes (kept_attributes.hpp),
    // and a directory its own, which removing them first would lose. A directory kept is
    // opened to its owner until its mode is put back last. Everything else goes, deepest
    // first.
    for (auto it = present.entries.rbegin(); it != present.entries.rend(); ++it) {
        const std::string path = join_path(target, it->first);
        auto wanted = snapshot.entries.find(it->first);
        // The kinds agree when both have a digest or both have none. A directory standing where
        // the snapshot has a file is removed, and the restore then writes the file.
        if (wanted != snapshot.entries.end() && wanted->second.digest.has_value() == it->second.digest.has_value()) {
            // A directory at 0555 becomes 0755 here, so that the restore can create its staging
            // files inside.
            if (!it->second.digest && (it->second.permissions & 0700) != 0700) {
                VSS_TRY_VOID(restore_member_permissions(path, it->second.permissions | 0700));
            }
            continue;
        }
        // rmdir takes only an empty directory. That works out because reverse path order handles
        // a/b before a, and a directory with an excluded path below it is not among the entries.
        auto removed = it->second.digest ? sys::unlink(path) : sys::rmdir(path);
        if (!removed) return inaccessible(path, removed.error());
        sync_directory(*parent_path(path));
    }
    return restore_native_snapshot(snapshot, payload, target);
}

Result<void> restore_member_permissions(const std::string& path, std::uint32_t permissions) {
    auto st = sys::lstat(path);
    if (!st) return inaccessible(path, st.error());
    // A chmod by path follows a link and would change the mode of whatever it points to.
    if (S_ISLNK(st->st_mode)) {
        return fail(ProviderErrorKind::integrity_mismatch, path + " is a symbolic link and is not chmodded");
    }
    if (auto m = sys::fchmodat(AT_FDCWD, path, permissions & 07777, path); !m) return inaccessible(path, m.error());
    return {};
}

}  // namespace vss::core
