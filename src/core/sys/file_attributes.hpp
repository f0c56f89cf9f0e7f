#pragma once
// What a file carries besides its content and mode, and who a file made by this process
// belongs to: the calls a writer needs to tell whether an existing file is already what it
// would write. Kept beside sys.hpp, through which every other call goes.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "core/sys/sys.hpp"

namespace vss::core::sys {

// The length of the list of names of the open file's extended attributes (an access
// list, file capabilities, a security label): 0 when it has none, or its file system
// keeps none.
SysResult<std::size_t> extended_attribute_list_size(int fd, std::string_view shown);

// The process's effective user and group: the owner and, unless the directory passes on
// its own group, the group of every file it creates.
uid_t effective_user();
gid_t effective_group();

// The process's file-creation mask (its umask): the permission bits a mode given to a
// creation loses. Read without changing it where the system reports it.
mode_t file_creation_mask();

}  // namespace vss::core::sys
