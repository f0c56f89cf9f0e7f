#pragma once
// The status of many paths below one directory, read without following a link, for lists
// in which neighbours share their directory (sorted lists of recorded paths): the
// directory of the path looked at last stays open, so that each directory costs one walk
// from the root down instead of one per path.
//
//   StatusBeneath status(target);
//   status.lstat("skills/a/SKILL.md");   // as sys::lstat(target + "/skills/a/SKILL.md")
//
// Each answer is the one `sys::lstat` of the joined path gives: the directory is reached
// the same way (no link followed on the way, a link there refused), and whenever it
// cannot be, the whole path is looked at again by `sys::lstat` so that the error is that
// call's own. A directory replaced while it is held is still the one looked into.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/sys/sys.hpp"

namespace vss::core {

class StatusBeneath {
public:
    explicit StatusBeneath(std::string root) : root_(std::move(root)) {}

    sys::SysResult<struct stat> lstat(const std::string& relative);

private:
    std::string root_;
    std::optional<std::string> open_relative_;
    std::optional<sys::UniqueFd> open_dir_;
};

}  // namespace vss::core
