#pragma once
// Creating a directory together with its missing ancestors.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

// Creates `path` and every missing ancestor with `mode` (reduced by the file-creation
// mask). Directories that exist already, also through a symbolic link, are left as they
// are; an empty path is done at once. The error names the directory that failed.
sys::SysResult<void> create_directories(const std::string& path, mode_t mode = 0777);

// create_directories that also flushes the parent of every directory it made, so that the
// new names survive a crash before anything that relies on them (a journal naming a slot)
// is published. A failed flush is returned with the parent's path.
sys::SysResult<void> create_directories_durably(const std::string& path, mode_t mode = 0777);

// A directory of the program's own (the state directory, the backup pool) opened at
// `fd` without following a link: when a hand-over is in force (sys/hand_over.hpp) and the
// directory belongs to this process, it is handed over where this run made it, so that the
// target's owner can use it again, and refused otherwise (naming it and the way out).
// Anyone else's directory is left as it is.
sys::SysResult<void> hand_over_own_directory(int fd, std::string_view shown);

// The refusal of something other than a directory (a symbolic link to one included)
// standing where the program needs a directory: "{} exists but is not a plain directory".
std::unexpected<ProviderError> not_a_plain_directory(ProviderErrorKind kind, const std::string& path);

}  // namespace vss::core
