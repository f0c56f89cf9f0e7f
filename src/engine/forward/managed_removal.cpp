#include "engine/forward/managed_removal.hpp"

#include <algorithm>

#include "core/descriptor/harness_descriptor.hpp"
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
    return core::fail(ProviderErrorKind::state_unavailable, "cannot remove " + path, err.text());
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

}  // namespace

core::Result<void> remove_entry_synced(const std::string& path, const std::string& root) {
    VSS_TRY_VOID(check_strictly_inside(path, root));
    const std::string parent = *core::parent_path(path);
    VSS_TRY_VOID(core::ensure_no_symlink_in_path(root, parent));
    auto st = sys::lstat(path);
    if (!st) {
        if (st.error().not_found()) return {};
        return cannot_remove(path, st.error());
    }
    auto removed = S_ISDIR(st->st_mode) ? remove_directory_tree(path) : sys::unlink(path);
    if (!removed) return cannot_remove(path, removed.error());
    core::sync_directory(parent);
    return {};
}

core::Result<void> remove_managed_tree(const std::string& path, const std::string& root) {
    VSS_TRY_VOID(check_strictly_inside(path, root));
    if (!shelters_runtime_entry(path, root)) return remove_entry_synced(path, root);
    auto st = sys::lstat(path);
    if (!st) {
        if (st.error().not_found()) return {};
        return cannot_remove(path, st.error());
    }
    if (!S_ISDIR(st->st_mode)) {
        if (is_runtime_entry(path, root)) return {};
        return remove_entry_synced(path, root);
    }
    {
        auto dir = sys::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!dir) return cannot_remove(path, dir.error());
        auto names = sys::list_directory(dir->get(), path);
        if (!names) return cannot_remove(path, names.error());
        for (const std::string& name : *names) VSS_TRY_VOID(remove_managed_tree(core::join_path(path, name), root));
    }
    const std::string parent = *core::parent_path(path);
    VSS_TRY_VOID(core::ensure_no_symlink_in_path(root, parent));
    // Fails while runtime entries remain inside, which is what keeps them.
    if (sys::rmdir(path)) core::sync_directory(parent);
    return {};
}

core::Result<void> reset_managed_surfaces(const std::string& root) {
    for (std::string_view name : core::harness_descriptor().managed_names) {
        VSS_TRY_VOID(remove_managed_tree(core::join_path(root, name), root));
    }
    return delete_written_fields(root);
}

}  // namespace vss::engine
