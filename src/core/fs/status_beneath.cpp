/*
 * Splits a path into parent and last name and asks the status beneath the parent's descriptor,
 * which is kept until a path with another parent comes. "skills/a/SKILL.md" holds "skills/a" open
 * and looks up "SKILL.md".
 */
#include "core/fs/status_beneath.hpp"

#include <fcntl.h>

#include "core/fs/path.hpp"

namespace vss::core {

sys::SysResult<struct stat> StatusBeneath::lstat(const std::string& relative) {
    const std::string path = join_path(root_, relative);
    const std::size_t slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // Only a plain last name is looked up beneath the held directory.
    if (name.empty() || name == "." || name == "..") return sys::lstat(path);
    const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    if (open_relative_ != parent) {
        // Set before the open, so a parent that failed to open is not tried again for its next
        // neighbours; they go straight to the whole path.
        open_relative_ = parent;
        auto dir = sys::open(parent.empty() ? root_ : join_path(root_, parent), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        open_dir_ = dir ? std::optional(std::move(*dir)) : std::nullopt;
    }
    if (!open_dir_) return sys::lstat(path);
    return sys::fstatat(open_dir_->get(), name, AT_SYMLINK_NOFOLLOW, path);
}

}  // namespace vss::core
