#pragma once
// What a file carries besides its content and mode: the calls a writer needs to give a
// new file what the one it replaces had, and to tell whether an existing file is already
// what it would write. Kept beside sys.hpp, through which every other call goes; the calls
// fail here too when a test's fault hook says so ("getxattr", "setxattr", "removexattr").
// Who owns what this process makes is hand_over.hpp's.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sys/hand_over.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::sys {

// The length of the list of names of the open file's extended attributes (an access
// list, file capabilities, a security label): 0 when it has none, or its file system
// keeps none.
SysResult<std::size_t> extended_attribute_list_size(int fd, std::string_view shown);

// The extended attributes (name, value) of the regular file `name` beneath `dirfd` whose
// names `wanted` picks; none where its file system keeps none; ENOENT where nothing is at
// the name. Read through a descriptor of the file itself, opened for reading without
// following a link (non-blocking, so that a pipe swapped in cannot stall it), never
// through /proc, which a sandbox may lack. Any failure but "this file system keeps no such
// attribute", that open's included, is returned (injected as "getxattr").
SysResult<std::vector<std::pair<std::string, std::string>>> extended_attributes_at(
    int dirfd, const std::string& name, bool (*wanted)(std::string_view attribute), std::string_view shown);
// Sets an extended attribute of the open file (injected as "setxattr").
SysResult<void> set_extended_attribute(int fd, const std::string& attribute, std::string_view value,
                                       std::string_view shown);

// Whether the open file has the attribute; false where its file system keeps none.
SysResult<bool> has_extended_attribute(int fd, const std::string& attribute, std::string_view shown);
// Removes an extended attribute of the open file (injected as "removexattr").
SysResult<void> remove_extended_attribute(int fd, const std::string& attribute, std::string_view shown);

// The process's effective user and group: the owner and, unless the directory passes on
// its own group, the group of every file it creates.
uid_t effective_user();
gid_t effective_group();

// The process's file-creation mask (its umask): the permission bits a mode given to a
// creation loses. Read without changing it where the system reports it.
mode_t file_creation_mask();

}  // namespace vss::core::sys
