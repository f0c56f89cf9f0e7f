#pragma once
// Opening an entry that is expected to be a regular file so that nothing else is ever
// read: the open is read-only, non-blocking (a named pipe cannot stall it) and does not
// follow a link; the caller checks the status taken through the descriptor before reading.

#include <sys/stat.h>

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

// The kind of a non-regular, non-directory, non-link entry: "fifo", "socket",
// "character-device", "block-device", or "unknown".
std::string_view special_file_type(mode_t mode);

}  // namespace vss::core
