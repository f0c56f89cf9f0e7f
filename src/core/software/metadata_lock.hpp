#pragma once
// The writer lock of a software prefix: target.lock in the prefix's .quarn-software,
// taken without waiting and held for a whole software operation or rollback.
//
// open_software_metadata(prefix) opens the prefix, creates .quarn-software when absent
// (mode 0777 before the umask), checks its entries, takes the lock, then proves that the
// prefix and its metadata directory are still the ones it began with, flushes what it
// created and checks the entries again under the lock. Every failure after the lock was
// taken releases it: the caller never receives a half-built lock. open_software_prefix
// re-checks a held prefix before a later step trusts it. release_metadata_lock gives the
// lock back (never fails).
//
// Failures: another process holding the lock is another run changing the prefix
// (another_run_changing: unless_another_run, prefix_holder.hpp); otherwise the lock's own (acquire_target_lock:
// "this process already holds {}", "cannot open lock file {}"; verify_held_lock: "the
// prefix writer lock was replaced"), those of check_software_metadata_dir, and otherwise
// the software inconsistency error.

#include <string>

#include "core/error/provider_error.hpp"
#include "core/fs/target_lock.hpp"
#include "core/software/identity.hpp"

namespace vss::core::software {

struct PrefixMetadataLock {
    std::string prefix_path;
    TargetLock lock;
    Identity prefix_identity;    // the prefix directory as first opened
    Identity metadata_identity;  // its .quarn-software as first opened
};

Result<PrefixMetadataLock> open_software_metadata(const std::string& prefix_path);

// Whether the prefix's metadata directory holds a records store but no records lock, which
// the records' readers, creating nothing, cannot open: the next open_software_metadata
// makes it anew.
Result<bool> records_lock_missing(const std::string& prefix_path);

// The held prefix under a new path, once this process, holding it, has renamed it there
// (a stage become the prefix): the lock is carried over without being given up, and the
// new path must lead to the same prefix and metadata directory. On failure it is released.
Result<PrefixMetadataLock> carry_metadata_lock(PrefixMetadataLock held, const std::string& prefix_path);

// The prefix path still leads to the held prefix and metadata directory, the metadata
// directory holds only its files, and the lock file is still the one locked.
Result<void> open_software_prefix(const PrefixMetadataLock& held);

// Unlocks (a failure is ignored), withdraws the path from the process's lock registry and
// closes the descriptor; the lock file stays.
void release_metadata_lock(TargetLock lock);

}  // namespace vss::core::software
