/*
 * Removes a tree depth first, reaching each level through the descriptor of the directory above
 * it. One descriptor per level stays open during the descent. An entry already gone at its status
 * or its unlink counts as removed.
 */
#include "core/fs/remove_tree.hpp"

#include "core/error/provider_error.hpp"
#include "core/fs/path.hpp"

namespace vss::core {

sys::SysResult<void> remove_tree_at(int dirfd, const std::string& name, std::string_view shown) {
    auto st = sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, shown);
    if (!st) {
        if (st.error().not_found()) return {};
        return std::unexpected(st.error());
    }
    if (S_ISDIR(st->st_mode)) {
        // Should a link take the directory's place after the status was read, O_NOFOLLOW makes
        // this fail instead of descending into its target.
        VSS_TRY(sys::UniqueFd dir, sys::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown));
        VSS_TRY(std::vector<std::string> names, sys::list_directory(dir.get(), shown));
        for (const std::string& child : names) {
            VSS_TRY_VOID(remove_tree_at(dir.get(), child, join_path(shown, child)));
        }
        auto removed = sys::unlinkat(dirfd, name, AT_REMOVEDIR, shown);
        if (!removed && !removed.error().not_found()) return removed;
        return {};
    }
    auto removed = sys::unlinkat(dirfd, name, 0, shown);
    if (!removed && !removed.error().not_found()) return removed;
    return {};
}

sys::SysResult<void> remove_tree(const std::string& path) { return remove_tree_at(AT_FDCWD, path, path); }

}  // namespace vss::core
