#pragma once
// Opening an entry that is expected to be a regular file so that nothing else is ever
// read: the open is read-only, non-blocking (a named pipe cannot stall it) and does not
// follow a link; the caller checks the status taken through the descriptor before reading.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

struct OpenedEntry {
    sys::UniqueFd fd;
    struct stat status {};
    bool regular() const { return S_ISREG(status.st_mode); }
};

// `name` beneath `dirfd` (AT_FDCWD and a path work too); `shown` names it in errors.
sys::SysResult<OpenedEntry> open_entry_at(int dirfd, const std::string& name, std::string_view shown);

// The whole content of an opened regular file, at most `max_bytes` (EFBIG past them).
// A regular file's read comes back short only at its end, so a file still of the size its
// status gave is read by one call, without the read that would return nothing.
sys::SysResult<std::string> read_opened_entry(const OpenedEntry& entry, std::string_view shown,
                                              std::size_t max_bytes = SIZE_MAX);
// The same for a descriptor whose status gave `size`.
sys::SysResult<std::string> read_sized_descriptor(int fd, std::size_t size, std::string_view shown,
                                                  std::size_t max_bytes = SIZE_MAX);

// The kind of a non-regular, non-directory, non-link entry: "fifo", "socket",
// "character-device", "block-device", or "unknown".
std::string_view special_file_type(mode_t mode);

}  // namespace vss::core
