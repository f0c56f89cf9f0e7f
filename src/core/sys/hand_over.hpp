#pragma once
// Who owns what a run makes, and the one place that changes the owner of an entry.
//
// Run as root in a tree another account owns (a target, a software prefix), what the run
// makes there is that account's, so that the account's own next request works. While a
// hand-over is held, the system call layer (sys.hpp) makes every entry (a directory by
// mkdirat, a file by an open that creates, a link by symlinkat) under the calling
// thread's file-system identity set to the hand-over's owner and group (setfsuid, for
// that one call): it is that account's from the moment it exists, and no owner changes.
// Of several live hand-overs the latest is used.
//
// Every act this program takes as root on an entry in another account's tree is here (and
// in sys.cpp's making as the owner): making it as the owner, changing its owner, and
// changing the mode of one it found. A caller says what it made or found, never whether
// an entry is the program's: that is decided here, by this rule:
//   - an entry this run made, known by the identity it got when made: changed through the
//     descriptor it was made with; a directory or a link, which no call makes with a
//     descriptor, through one opened at its name right after without following a link,
//     checked to be of the kind made and this process's own, and found at that name
//     again after the change (hand_over_made_at). Each such entry's device and inode are
//     noted in this process's memory, the one record of what the program made as root
//     that no other account can write;
//   - an entry found in the tree (a lock, a stage, a record, a directory of its own at one
//     of the program's names, reached by its caller without following a link) is handed
//     over only where that record shows this run made it (hand_over_found). One of root's
//     it does not show is refused, as "it is root's, and this program has no record of
//     making it; remove it and the next run makes it anew": an entry's owner, kind and
//     single link are all kept by a rename, so how it looks proves nothing;
//   - never an entry with more than one link (a directory has no second one): a hard
//     link defeats every check made by name, its count alone tells. Never through a
//     link, and never on the strength of an entry's owner alone;
//   - the mode of a found entry is narrowed (restrict_found_mode) only through the
//     descriptor its caller found it at, only where it is of one link, and, not run as
//     root, only where it is this process's.
// A failure fails the step that made or found the entry (as "chown"); the entry stays.

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sys/sys.hpp"

namespace vss::core::sys {

struct EntryOwner {
    uid_t user = 0;
    gid_t group = 0;
    bool operator==(const EntryOwner&) const = default;
};
// Held for as long as the run works in the tree; released when the last copy ends.
using HandOver = std::shared_ptr<const EntryOwner>;
HandOver hand_over_new_entries(EntryOwner owner);

// The owner and group of the open directory `dirfd` (a target or a software prefix, or
// where a prefix is to be made), handed over when this process runs as root and the
// directory belongs to another account; none otherwise.
SysResult<HandOver> hand_over_to_owner_of(int dirfd, std::string_view shown);

// The hand-over in force, if any.
std::optional<EntryOwner> new_entry_owner();

// Gives the entry open at `fd`, which this run made (the descriptor it was made with), to
// `user`:`group`; -1 keeps one as it is. A file or link of more than one link is refused
// (EMLINK) and keeps its owner. A link is reached through a path-only descriptor of the
// link itself. Injected as "chown".
SysResult<void> give_made_entry(int fd, uid_t user, gid_t group, std::string_view shown);

// give_made_entry to the hand-over's owner while one is in force; nothing otherwise.
SysResult<void> hand_over_made(int fd, std::string_view shown);

// The directory (`kind` S_IFDIR) or link (S_IFLNK) this process has just made at `name`
// beneath `dirfd`, handed over as the rule says. Where the name no longer holds what was
// made (another kind, another owner, a second link, another entry after the change),
// nothing is handed over and the call fails with ESTALE, saying so.
SysResult<void> hand_over_made_at(int dirfd, const std::string& name, mode_t kind, std::string_view shown);

// An entry found open at `fd` at one of the program's names (see above): while a
// hand-over is in force and it is this process's, handed over where this run made it, a
// directory or a regular file of one link; refused (EPERM, saying the way out) where this
// run did not. Anyone else's, the owner's own, or no hand-over in force: left as it is.
SysResult<void> hand_over_found(int fd, std::string_view shown);

// The found entry open at `fd` (its status `st`) given `mode` unless it has it, as the
// rule above says; left as it is otherwise. Injected as "chmod".
SysResult<void> restrict_found_mode(int fd, const struct stat& st, mode_t mode, std::string_view shown);

}  // namespace vss::core::sys
