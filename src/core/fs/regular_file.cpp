#include "core/fs/regular_file.hpp"

namespace vss::core {

sys::SysResult<OpenedEntry> open_entry_at(int dirfd, const std::string& name, std::string_view shown) {
    VSS_TRY(sys::UniqueFd fd, sys::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0, shown));
    VSS_TRY(struct stat st, sys::fstat(fd.get(), shown));
    return OpenedEntry{std::move(fd), st};
}

sys::SysResult<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
    VSS_TRY(sys::UniqueFd fd, sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    VSS_TRY(struct stat st, sys::fstat(fd.get(), path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(sys::SysError{"read", path, EINVAL});
    return sys::read_to_end(fd.get(), path, max_bytes);
}

std::string_view special_file_type(mode_t mode) {
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character-device";
    if (S_ISBLK(mode)) return "block-device";
    return "unknown";
}

}  // namespace vss::core
