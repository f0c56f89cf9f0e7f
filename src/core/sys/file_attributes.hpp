#pragma once
// What a file carries besides its content and mode, and who a file made by this process
// belongs to: the calls a writer needs to give a new file what the one it replaces had,
// and to tell whether an existing file is already what it would write. Kept beside
// sys.hpp, through which every other call goes; the calls that change a file fail here
// too when a test's fault hook says so ("chown", "setxattr", "removexattr").

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/sys.hpp"

namespace vss::core::sys {

// The length of the list of names of the open file's extended attributes (an access
// list, file capabilities, a security label): 0 when it has none, or its file system
// keeps none.
SysResult<std::size_t> extended_attribute_list_size(int fd, std::string_view shown);

// The names of the extended attributes of the entry `name` beneath `dirfd` itself (a link
// at the name is not followed); none where its file system keeps none. Read by name, so
// that a file its reader may not open is read all the same.
SysResult<std::vector<std::string>> extended_attribute_names_at(int dirfd, const std::string& name,
                                                                std::string_view shown);
// The value of one of them; ENODATA when it has none of that name.
SysResult<std::string> extended_attribute_at(int dirfd, const std::string& name, const std::string& attribute,
                                             std::string_view shown);
// Sets an extended attribute of the open file (injected as "setxattr").
SysResult<void> set_extended_attribute(int fd, const std::string& attribute, std::string_view value,
                                       std::string_view shown);

// Whether the open file has the attribute; false where its file system keeps none.
SysResult<bool> has_extended_attribute(int fd, const std::string& attribute, std::string_view shown);
// Removes an extended attribute of the open file (injected as "removexattr").
SysResult<void> remove_extended_attribute(int fd, const std::string& attribute, std::string_view shown);

// Changes the owner and group of the open file; -1 leaves one as it is (injected as
// "chown").
SysResult<void> fchown(int fd, uid_t owner, gid_t group, std::string_view shown);
// Changes the owner and group of the entry `name` beneath `dirfd` itself, never what a
// link at the name points to (injected as "chown").
SysResult<void> fchownat_entry(int dirfd, const std::string& name, uid_t owner, gid_t group,
                               std::string_view shown = {});

// The process's effective user and group: the owner and, unless the directory passes on
// its own group, the group of every file it creates.
uid_t effective_user();
gid_t effective_group();

// The process's file-creation mask (its umask): the permission bits a mode given to a
// creation loses. Read without changing it where the system reports it.
mode_t file_creation_mask();

// --- who what this process makes belongs to
//
// While a hand-over is held, every entry this layer creates (a directory by mkdirat, a
// file by an open that creates, a link by symlinkat) belongs to the hand-over's owner and
// group from the moment it exists: it is made under the calling thread's file-system
// identity set to that account (setfsuid, for that one call), so that a run stopped right
// after leaves nothing of root's behind. Where that account may not make it there, it is
// made as this process and handed over right after (the entry itself, never through a
// link). A regular file an open that may create (without O_EXCL) or that writes finds
// already there is handed over when it belongs to this process: one an earlier run as root
// left. A failure of a hand-over fails the call (as "chown"); the entry made stays. Of
// several live hand-overs the latest is used.
struct EntryOwner {
    uid_t user = 0;
    gid_t group = 0;
    bool operator==(const EntryOwner&) const = default;
};
using HandOver = std::shared_ptr<const EntryOwner>;
HandOver hand_over_new_entries(EntryOwner owner);

// The owner and group of the open directory `dirfd` (a target or a software prefix, or
// where a prefix is to be made), handed over when this process runs as root and the
// directory belongs to another account, so that what the run makes there is that
// account's and its own next request works; none otherwise.
SysResult<HandOver> hand_over_to_owner_of(int dirfd, std::string_view shown);

// The hand-over in force, if any.
std::optional<EntryOwner> new_entry_owner();

}  // namespace vss::core::sys
