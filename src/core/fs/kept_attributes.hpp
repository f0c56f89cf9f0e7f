#pragma once
// What a file the program writes in place of another keeps of it, so that rewriting a
// user's file never changes who may read it: its owner and group (where this process may
// set them), its POSIX access ACL and its user.* extended attributes (where its file
// system keeps them). Other attributes (file capabilities, security labels) are the
// system's to give, and are not carried over.
//
// Calling sequence, on a new file this process has just created owner-only (mode 0600)
// and not written yet, before it is renamed over the old one:
//   1. give_kept_owner: the owner and group, before the first byte, so that nobody but
//      the final owner (and this process) can ever open it;
//   2. the bytes are written;
//   3. give_kept_attributes(mode): the access ACL, its owner, group class and other
//      entries already those of `mode` (no account the final mode keeps out is let in for
//      a moment), or, for a file that had none, none (not even one inherited from the
//      directory's default ACL); then the user.* attributes;
//   4. the caller sets `mode` itself (fchmod), which the ACL then agrees with.
// The owning group of a file with an ACL thus keeps its own entry: it never gains the
// mask's bits, which the mode's group bits show.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sys/sys.hpp"

namespace vss::core {

inline constexpr std::string_view ACCESS_ACL_ATTRIBUTE = "system.posix_acl_access";

struct KeptAttributes {
    uid_t owner = 0;
    gid_t group = 0;
    std::string access_acl;  // the attribute's bytes; empty when the file has none
    std::vector<std::pair<std::string, std::string>> user_attributes;  // name, value
};

// What the regular file `name` beneath `dirfd`, whose status (a link not followed) is
// `st`, has to keep. Its extended attributes are read as sys::extended_attributes_at
// reads them; a file system that keeps none gives none, and so does a file gone meanwhile.
// Any other failure is returned, never taken for a file without attributes.
sys::SysResult<KeptAttributes> read_kept_attributes(int dirfd, const std::string& name, const struct stat& st,
                                                    std::string_view shown);

// Step 1 on the open file `fd`, which this run made (sys::give_made_entry): a change this
// process may not make (EPERM) leaves the owner, then the group, as they are.
sys::SysResult<void> give_kept_owner(int fd, const KeptAttributes& kept, std::string_view shown);

// Step 3 on the open file `fd`; a file system that keeps no such attribute leaves it.
// An access ACL the new file inherited is removed when the old file had none.
sys::SysResult<void> give_kept_attributes(int fd, const KeptAttributes& kept, mode_t mode, std::string_view shown);

// The access ACL `acl` (the attribute's bytes) with its owner, group class (the mask, or
// the owning group's entry where there is no mask) and other entries taken from `mode`,
// as a chmod to `mode` would leave it; bytes of another form come back unchanged.
std::string access_acl_for_mode(std::string_view acl, mode_t mode);

// The permission bits of a file made anew that is wanted with `wanted`: never wider than
// the file-creation mask `mask` allows.
inline mode_t new_file_mode(mode_t wanted, mode_t mask) { return wanted & 07777 & ~(mask & 0777); }

}  // namespace vss::core
