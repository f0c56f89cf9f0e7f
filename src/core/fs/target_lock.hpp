#pragma once
// The target lock: an exclusive advisory lock on `target.lock` in a control directory
// (a target's state directory, or a software prefix's metadata directory), taken without
// ever waiting.
//
// acquire_target_lock(control_dir):
//   1. enters the lock path in the process-wide registry; a second hold in this process
//      fails with "this process already holds {}" (lock_unavailable) and touches nothing;
//   2. opens the control directory beneath its parent and `target.lock` beneath it, never
//      following a link, creating the lock file empty and owner-only (0600) when absent,
//      non-blocking so that a pipe at the name cannot stall the open; it must be a regular
//      file with exactly one hard link (one with more is refused before anything is done
//      to it, the message saying to remove it); one of root's is handed over while a
//      hand-over is in force only where this run made it, and refused otherwise, naming
//      it and the way out (sys/hand_over.hpp); one of this
//      process's (or, run as root, any) that others may open is made owner-only, since
//      whoever opens it can hold the lock; failures give "cannot open lock file {}"
//      (state_unavailable), followed by ": " and the reason where a call failed;
//   3. takes a non-blocking exclusive flock; when another holder has it: "another process
//      holds {}" (lock_unavailable); then, on the same descriptor, an open-file-description
//      write lock, which is what lock_held_by_another_process asks about (a file system
//      that keeps no such locks leaves the hold unseen by it, and nothing else changes).
// Every failure after step 1 withdraws the registry entry again. The control directory
// is never created here, and the lock file is never written, truncated or deleted.
// A TargetLock releases itself when its owner ends: unlock (a failure is ignored),
// withdraw the registry entry, close. The lock file stays.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

inline constexpr std::string_view TARGET_LOCK_FILE_NAME = "target.lock";

// The target or prefix a run is about to change, as the reports name it.
struct ChangingPlace {
    std::string_view place;
};

class TargetLock {
public:
    TargetLock(TargetLock&& other) noexcept = default;
    TargetLock& operator=(TargetLock&& other) noexcept;
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;
    ~TargetLock();

    // The control directory joined with "target.lock"; the registry key.
    const std::string& path() const { return path_; }
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    // Open for reading and writing; it carries the advisory lock.
    int fd() const { return fd_.get(); }

private:
    friend Result<TargetLock> acquire_target_lock(const std::string& control_dir);
    friend Result<TargetLock> carry_target_lock(TargetLock lock, const std::string& control_dir);
    friend Result<TargetLock> acquire_target_lock(const std::string& control_dir, ProviderError held_elsewhere);
    friend Result<TargetLock> acquire_target_lock(const std::string& control_dir, ChangingPlace changing);
    TargetLock(std::string path, dev_t device, ino_t inode, sys::UniqueFd fd);
    void release();

    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    sys::UniqueFd fd_;
};

Result<TargetLock> acquire_target_lock(const std::string& control_dir);
// The same, a lock another process holds being refused with `held_elsewhere` (for a run
// about to change a target or prefix, another_run_changing: another_run.hpp).
Result<TargetLock> acquire_target_lock(const std::string& control_dir, ProviderError held_elsewhere);
// The same, a lock another process holds being refused with another_run_changing naming
// the place and, where the system tells it, the holder's process id.
Result<TargetLock> acquire_target_lock(const std::string& control_dir, ChangingPlace changing);

// The process that holds the lock in `control_dir` (flock_holder, another_run.hpp), or none
// where that cannot be told; opens the lock file read-only as lock_held_by_another_process
// does, and creates nothing.
std::optional<int> lock_holder(const std::string& control_dir);

// Whether a process other than this one holds the lock in `control_dir` right now. It asks
// without taking the lock or anything else, so that the question never makes the holder,
// or a run about to take the lock, fail; it opens the control directory beneath its parent
// and the lock file read-only, never following a link, and creates nothing. No control
// directory, no lock file, or something other than a single regular file at its name: no
// holder. A lock this process holds is no other run's: false. Any other failure to look is
// "cannot open lock file {}" (state_unavailable), for the caller to say what not knowing
// means to it. A holder of a build that took only the flock is not seen.
Result<bool> lock_held_by_another_process(const std::string& control_dir);

// The refusal of a lock file that shares its file with another name (`links` hard links):
// "cannot open lock file {}: it has {} hard links, so another file shares it; remove it
// and the next run makes it anew" (state_unavailable). Whatever a run did to it would
// reach a file that is not the lock's.
std::unexpected<ProviderError> lock_sharing_its_file(const std::string& lock_path, nlink_t links);

// The held lock under a new control directory path, once this process, holding it, has
// renamed the directory or one above it: the lock is never given up in between, so no
// other process can take it at either name. The new lock path is entered in the registry
// ("this process already holds {}" when it is there) and the file at it must be the locked
// one, else "the prefix writer lock was replaced" (state_unavailable); on failure the lock
// is released.
Result<TargetLock> carry_target_lock(TargetLock lock, const std::string& control_dir);

// Checks that the file at the lock path is still the one the lock was taken on (same
// device and inode, a regular file with one link). Otherwise "the prefix writer lock was
// replaced" (state_unavailable), whatever kind of control directory it is.
Result<void> verify_held_lock(const TargetLock& lock);

}  // namespace vss::core
