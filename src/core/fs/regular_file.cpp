/*
 * Opens an entry and reads it whole through the descriptor that gave its status, so name and
 * content cannot come apart between the two. The size in that status only sets the first buffer.
 * The read loop copes with a file that grows or shrinks meanwhile.
 */
#include "core/fs/regular_file.hpp"

#include <algorithm>

namespace vss::core {

sys::SysResult<OpenedEntry> open_entry_at(int dirfd, const std::string& name, std::string_view shown) {
    VSS_TRY(sys::UniqueFd fd, sys::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0, shown));
    VSS_TRY(struct stat st, sys::fstat(fd.get(), shown));
    return OpenedEntry{std::move(fd), st};
}

sys::SysResult<std::string> read_opened_entry(const OpenedEntry& entry, std::string_view shown, std::size_t max_bytes) {
    return read_sized_descriptor(entry.fd.get(), static_cast<std::size_t>(std::max<off_t>(entry.status.st_size, 0)),
                                 shown, max_bytes);
}

sys::SysResult<std::string> read_sized_descriptor(int fd, std::size_t size, std::string_view shown,
                                                  std::size_t max_bytes) {
    if (size > max_bytes) return std::unexpected(sys::SysError{"read", std::string(shown), EFBIG});
    std::string out;
    // One byte past the size, so that a file that did not grow ends on a short read.
    out.resize(size + 1);
    std::size_t total = 0;
    while (true) {
        // A full buffer means the file outgrew its size. With size 10 and max_bytes 15 the buffer
        // goes from 11 to 16, not 22: one byte past the limit is enough to show it was passed.
        if (total == out.size()) {
            if (out.size() > max_bytes) return std::unexpected(sys::SysError{"read", std::string(shown), EFBIG});
            out.resize(std::min(out.size() * 2, max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1));
        }
        VSS_TRY(std::size_t n, sys::read(fd, out.data() + total, out.size() - total, shown));
        total += n;
        // With size 10, a first read of 10 into 11 bytes ends here; a file that shrank ends at the
        // read that gives 0.
        if (n == 0 || (total == size && total < out.size())) break;
    }
    if (total > max_bytes) return std::unexpected(sys::SysError{"read", std::string(shown), EFBIG});
    out.resize(total);
    return out;
}

std::string_view special_file_type(mode_t mode) {
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character-device";
    if (S_ISBLK(mode)) return "block-device";
    return "unknown";
}

}  // namespace vss::core
