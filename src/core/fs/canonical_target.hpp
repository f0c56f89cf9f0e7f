#pragma once
// A target directory named by the caller, resolved before anything is read or written
// there, and the program's private directories inside it.

#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/sys/confinement.hpp"
#include "core/sys/file_attributes.hpp"

namespace vss::core {

// Built only by canonicalize_target.
struct CanonicalTarget {
    // Every link resolved, no "." or ".." and no repeated or trailing separators. A
    // file-system path: it need not be valid UTF-8.
    std::string path;
    // The name of the program's state directory inside the target.
    std::string state_dir_name;

    // The target directory opened once (without following a link): while any copy of
    // this record lives, every path below `path` is reached through this descriptor.
    sys::ConfinedHold root;

    // path joined with state_dir_name; whether it exists is not known here.
    std::string state_dir() const;
};

// Resolves the target text exactly as the caller received it. Refusals (invalid_target),
// each naming the text as given: "target must be absolute, got {}", "target {} cannot
// be inspected: {}", "target {} is a symbolic link", "target {} is not a directory". A
// link in the final component is refused; a trailing "/" makes the system resolve it.
// Nothing is created or changed. The resolved directory is then opened without following
// a link and held (`root`); when that fails: "target {} cannot be inspected: {}".
Result<CanonicalTarget> canonicalize_target(std::string_view text, std::string_view state_dir_name);

// The path `parent`/`name` as a real directory, private to its owner: created with its
// missing ancestors when nothing is there, and given mode 0700 whether it was made now or
// found (a directory found with another mode is restricted, so that no other account can
// enter it and hold its lock). A directory found that belongs to this process while a
// hand-over is in force (sys/hand_over.hpp) is handed over too. Anything else at the
// name, a symbolic link even to a directory included, is refused with "{} exists but is
// not a plain directory" (invalid_target). Failures: "cannot create {}", "cannot restrict
// {}: {}" (the path, the system's reason; state_unavailable).
Result<std::string> ensure_plain_directory(const std::string& parent, std::string_view name);

// What a writing command makes in the target belongs to the target's owner when it runs
// as root in another account's target (sys::hand_over_to_owner_of), for as long as the
// answer lives. Failure: "cannot read {}: {}" (the target, the reason; state_unavailable).
Result<sys::HandOver> hand_over_to_target_owner(const CanonicalTarget& target);

// The target's state directory, made by ensure_plain_directory, opened beneath the held
// root without following a link and held itself, so that every state file is reached
// through its descriptor. Failures: "{} exists but is not a plain directory"
// (invalid_target) for a link or anything else at the name, "cannot read {}"
// (state_unavailable) otherwise.
Result<sys::ConfinedHold> hold_state_directory(const CanonicalTarget& target);

// Once the lock is taken: the state directory's name still holds the directory that was
// opened, and the lock file lies in it. Otherwise "{} was replaced while it was locked"
// (the state directory; state_unavailable).
Result<void> verify_state_directory(const CanonicalTarget& target, const sys::ConfinedHold& state,
                                    dev_t lock_device, ino_t lock_inode);

}  // namespace vss::core
