#include "core/fs/regular_file.hpp"

namespace vss::core {

sys::SysResult<OpenedEntry> open_entry_at(int dirfd, const std::string& name, std::string_view shown) {
    VSS_TRY(sys::UniqueFd fd, sys::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0, shown));
    VSS_TRY(struct stat st, sys::fstat(fd.get(), shown));
    return OpenedEntry{std::move(fd), st};
}

std::string_view special_file_type(mode_t mode) {
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character-device";
    if (S_ISBLK(mode)) return "block-device";
    return "unknown";
}

}  // namespace vss::core
