#pragma once
// A prefix that does not exist yet is brought into being through a private stage: the
// directory ".quarn-prefix-<hex of the leaf>" beside it, mode 0700, owned by the effective
// user and holding nothing but its metadata directory. The operation is admitted inside
// the stage, and the stage is then renamed to the prefix's name without ever replacing
// what stands there, so a prefix either does not exist or already records its operation.
//
// Calling sequence (an apply of a new prefix):
//   pending_allocation_of(prefix)          nothing there yet; the parent is held open
//   check_allocation_unclaimed             the leaf is still free
//   check_allocation_stage                 what a leftover stage records: nothing or this
//                                          request, admitted
//   hold_allocation_stage                  creates or reuses the stage and locks it
//   recorded_operation_state (bound_operation.hpp) on the held stage
//   admit_allocated_prefix                 when not recorded
//   promote_allocated_prefix               renames the stage; returns the prefix's lock
//   set_allocated_prefix_mode              (run by the step runner) the prefix's own mode
// Every intermediate state is found again by the next apply of the same plan: a present
// stage is reused, an admitted stage is promoted, a promoted prefix is found through the
// allocation its row records.
//
// Failures are the software inconsistency error (with the system error as source where a
// call failed) unless a called step reports its own: a stage of another mode or owner or
// with a stray entry, a non-empty stage store, a leaf that appeared, a parent that was
// replaced, a rename that would replace.

#include <optional>
#include <string>

#include "core/descriptor/release_table.hpp"
#include "core/error/provider_error.hpp"
#include "core/software/bound_operation.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operation_intent.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

struct PendingAllocation {
    std::string prefix_path;    // as requested
    std::string stage_path;     // the parent's path joined with the stage name
    PrefixAllocation allocation;
    sys::UniqueFd parent;       // the parent directory (path-only), held for the whole operation
};

// For a prefix path whose status reads "not found": the path is absolute with a parent
// and ends in a plain name that is valid UTF-8; the parent is opened (links in the parent
// path followed) and its identity read.
Result<PendingAllocation> pending_allocation_of(const std::string& prefix_path);

// The allocation still names the parent directory and its leaf is still absent.
Result<void> check_allocation_unclaimed(const PendingAllocation& pending);

// The stage beneath the held parent, proved valid (0700, the effective user's, nothing but
// ".quarn-software" in it); none when there is no stage.
Result<std::optional<sys::UniqueFd>> open_allocation_stage(const PendingAllocation& pending);

// What a stage records of the request: not recorded (no stage, no store, no row) or active
// (this request admitted under this allocation). Anything else fails.
Result<RecordedState> check_allocation_stage(const PendingAllocation& pending, const SoftwareRequest& request);

// Creates the stage (or reuses a valid one), flushes the parent after a creation, and takes
// the stage's metadata lock, under which the prefix must still be absent; the lock is then
// held until the stage is the prefix (promote_allocated_prefix), so two runs never share a
// stage. A stage this run made for a prefix another run has made meanwhile is taken away
// again, under its lock.
Result<PrefixMetadataLock> hold_allocation_stage(const PendingAllocation& pending);

// Admits the request inside the held stage, whose store must record nothing yet.
Result<void> admit_allocated_prefix(const PendingAllocation& pending, const PrefixMetadataLock& held_stage,
                                    const SoftwareRequest& request, const SoftwareRelease& release);

// Proves the stage is exactly as admitted, renames it to the leaf name without replacing,
// and carries its lock over to the prefix under its final name (never letting it go),
// which must still record the request as active. The lock is released on every failure.
Result<PrefixMetadataLock> promote_allocated_prefix(const PendingAllocation& pending, PrefixMetadataLock held_stage,
                                                    const SoftwareRequest& request);

// Flushes the parent of a prefix its operation made from a stage, once it is proved to be
// the recorded parent: the run that renamed the stage may have ended before its own flush.
Result<void> flush_allocated_prefix_name(const PrefixAllocation& allocation, const std::string& prefix_path);

// Gives the prefix an operation made from a stage the mode a mkdir would have given it,
// 0777 less the umask, while it still has the stage's, and flushes it: the stage is kept
// from other accounts only until it has the prefix's name. Run before anything more is
// recorded by every run of the operation, so that one going on from a run that ended
// before the change, or before its flush, makes it durable too.
Result<void> set_allocated_prefix_mode(int prefix_fd, const std::string& prefix_path);

// Where a run on the prefix takes its writer lock: the prefix, or, while nothing stands at
// its path, the stage beside it that a first install makes the prefix in.
std::string locked_path_of(const std::string& prefix_path);

// Renames `from` to `to` beneath `dirfd`; an existing `to` is never replaced.
Result<void> rename_no_replace(int dirfd, const std::string& from, const std::string& to);

}  // namespace vss::core::software
