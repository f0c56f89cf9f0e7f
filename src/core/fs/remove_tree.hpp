#pragma once
// Removing a directory tree without ever following a symbolic link: a link is removed
// itself, never what it points to, so a link planted inside the tree cannot make the
// removal reach outside it.

#include <string>
#include <string_view>

#include "core/sys/sys.hpp"

namespace vss::core {

// Removes the entry `name` beneath `dirfd` with everything below it. Nothing there is
// done at once. The first failure stops the removal and comes back unchanged; what was
// removed before it stays removed. `shown` names the entry in errors.
sys::SysResult<void> remove_tree_at(int dirfd, const std::string& name, std::string_view shown);

// The same for a path (its parent directories are resolved as usual).
sys::SysResult<void> remove_tree(const std::string& path);

}  // namespace vss::core
