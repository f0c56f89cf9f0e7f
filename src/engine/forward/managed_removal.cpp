#include "engine/forward/managed_removal.hpp"

#include <algorithm>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/sys/sys.hpp"
#include "engine/forward/written_fields.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorKind;
namespace sys = core::sys;

std::unexpected<core::ProviderError> cannot_remove(const std::string& path, const sys::SysError& err) {
    return std::unexpected(core::system_failure(ProviderErrorKind::state_unavailable, "cannot remove " + path, err));
}

// Empties the directory open at `dir` without following a link.
sys::SysResult<void> empty_directory(int dir, const std::string& shown) {
    VSS_TRY(auto names, sys::list_directory(dir, shown));
    for (const std::string& name : names) {
        const std::string child = core::join_path(shown, name);
        VSS_TRY(struct stat st, sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW, child));
        if (S_ISDIR(st.st_mode)) {
            VSS_TRY(sys::UniqueFd sub, sys::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, child));
            VSS_TRY_VOID(empty_directory(sub.get(), child));
            VSS_TRY_VOID(sys::unlinkat(dir, name, AT_REMOVEDIR, child));
        } else {
            VSS_TRY_VOID(sys::unlinkat(dir, name, 0, child));
        }
    }
    return {};
}

sys::SysResult<void> remove_directory_tree(const std::string& path) {
    VSS_TRY(sys::UniqueFd dir, sys::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    VSS_TRY_VOID(empty_directory(dir.get(), path));
    return sys::rmdir(path);
}

// Whether a runtime entry of the harness lies at `path` or below it.
bool shelters_runtime_entry(const std::string& path, const std::string& root) {
    const auto& runtime = core::harness_descriptor().runtime_names;
    return std::any_of(runtime.begin(), runtime.end(), [&](std::string_view name) {
        return core::components_below(path, core::join_path(root, name)).has_value();
    });
}

bool is_runtime_entry(const std::string& path, const std::string& root) {
    const auto& runtime = core::harness_descriptor().runtime_names;
    return std::any_of(runtime.begin(), runtime.end(), [&](std::string_view name) {
        auto below = core::components_below(path, core::join_path(root, name));
        return below && below->empty();
    });
}

// A removal never reaches the root itself or climbs out of it.
core::Result<void> check_strictly_inside(const std::string& path, const std::string& root) {
    auto below = core::components_below(root, path);
    if (!below || below->empty() || std::find(below->begin(), below->end(), "..") != below->end()) {
        return core::fail(ProviderErrorKind::state_unavailable, path + " is not inside " + root);
    }
    return {};
}

// The parent of an entry about to be removed, held when `batch` is to flush it: so the
// batch flushes the very directory the removal happened in.
core::Result<sys::UniqueFd> held_parent(const std::string& parent, const std::string& path, core::WriteBatch* batch) {
    if (batch == nullptr) return sys::UniqueFd();
    auto opened = sys::open(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) return cannot_remove(path, opened.error());
    return std::move(*opened);
}

// After an entry of `parent` was removed: flushed now, or noted in `batch` (through
// `held`, the parent opened before the removal) to be flushed by its commit.
core::Result<void> changed_directory(const sys::UniqueFd& held, const std::string& parent, core::WriteBatch* batch) {
    if (batch == nullptr) {
        core::sync_directory(parent);
        return {};
    }
    return batch->note_changed_directory(held.get(), parent);
}

}  // namespace

core::Result<void> remove_entry_synced(const std::string& path, const std::string& root, core::WriteBatch* batch) {
    VSS_TRY_VOID(check_strictly_inside(path, root));
    const std::string parent = *core::parent_path(path);
    // Nothing can stand beneath a file: there is nothing to remove there.
    VSS_TRY(bool reached, core::reach_without_following(root, parent));
    if (!reached) return {};
    auto st = sys::lstat(path);
    if (!st) {
        if (st.error().absent()) return {};
        return cannot_remove(path, st.error());
    }
    VSS_TRY(sys::UniqueFd parent_fd, held_parent(parent, path, batch));
    auto removed = S_ISDIR(st->st_mode) ? remove_directory_tree(path) : sys::unlink(path);
    if (!removed) return cannot_remove(path, removed.error());
    return changed_directory(parent_fd, parent, batch);
}

core::Result<void> remove_managed_tree(const std::string& path, const std::string& root, core::WriteBatch* batch) {
    VSS_TRY_VOID(check_strictly_inside(path, root));
    if (!shelters_runtime_entry(path, root)) return remove_entry_synced(path, root, batch);
    auto st = sys::lstat(path);
    if (!st) {
        if (st.error().absent()) return {};
        return cannot_remove(path, st.error());
    }
    if (!S_ISDIR(st->st_mode)) {
        if (is_runtime_entry(path, root)) return {};
        return remove_entry_synced(path, root, batch);
    }
    {
        auto dir = sys::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!dir) return cannot_remove(path, dir.error());
        auto names = sys::list_directory(dir->get(), path);
        if (!names) return cannot_remove(path, names.error());
        for (const std::string& name : *names) VSS_TRY_VOID(remove_managed_tree(core::join_path(path, name), root, batch));
    }
    const std::string parent = *core::parent_path(path);
    VSS_TRY_VOID(core::ensure_no_symlink_in_path(root, parent));
    VSS_TRY(sys::UniqueFd parent_fd, held_parent(parent, path, batch));
    // Fails while runtime entries remain inside, which is what keeps them.
    if (sys::rmdir(path)) return changed_directory(parent_fd, parent, batch);
    return {};
}

core::Result<void> reset_managed_surfaces(const std::string& root) {
    core::WriteBatch batch;
    for (std::string_view name : core::harness_descriptor().managed_names) {
        VSS_TRY_VOID(remove_managed_tree(core::join_path(root, name), root, &batch));
    }
    VSS_TRY_VOID(batch.commit());
    return delete_written_fields(root);
}

}  // namespace vss::engine
