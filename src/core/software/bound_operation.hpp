#pragma once
// Once a request is admitted, its operations row is the authority on what happens next.
// These steps load the row of a request and prove that it is this request's, in this
// prefix directory (and, for a prefix the operation created, under this allocation), and
// that the prefix is still the admitted one, or still exactly as it was at admission.
// All run under the caller's held prefix lock and re-prove it first. Failures are the
// software inconsistency error unless a called step reports its own.

#include <optional>
#include <string>

#include "core/error/provider_error.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operation_intent.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

enum class RecordedState : std::uint8_t { not_recorded, active, finished };

struct RecordedOperation {
    RecordedState state = RecordedState::not_recorded;
    std::optional<Outcome> outcome;  // set when finished
};

struct BoundOperation {
    Intent intent;
    std::optional<Outcome> outcome;
};

// Id, digest, command, version and kind all equal.
bool same_software_request(const SoftwareRequest& a, const SoftwareRequest& b);

// Id, command, version and kind equal: the same operation, whichever plan file carries it.
bool same_software_operation(const SoftwareRequest& a, const SoftwareRequest& b);

// A plan made again for an operation the store of `root_fd` (a prefix or its stage)
// records (same_software_operation), pending or finished, is admitted as that operation's
// plan: the
// request takes the digest of the plan that was admitted, by which the records know it, so
// that a user who lost that plan file can still finish or cancel the operation. Any other
// request is left as it is. Only reads.
Result<void> adopt_remade_plan(int root_fd, SoftwareRequest& request);

// The parent directory of `prefix_path` (opened for its path only), once proved to be the
// allocation's parent.
Result<sys::UniqueFd> open_allocation_parent(const PrefixAllocation& allocation, const std::string& prefix_path);

// The allocation is well formed, the path's last name is its leaf or its stage, and the
// path's parent is the allocation's parent directory.
Result<void> check_allocation_parent(const PrefixAllocation& allocation, const std::string& prefix_path);

// The request's row, proved to be this request's in this prefix; none when not recorded.
Result<std::optional<BoundOperation>> load_bound_operation(const PrefixMetadataLock& held,
                                                           const SoftwareRequest& request);

// As load_bound_operation, after creating the store (and its schema) when missing.
Result<RecordedOperation> recorded_operation_state(const PrefixMetadataLock& held, const SoftwareRequest& request);

// The prefix, proved to be the admitted directory whose active operation is the Intent's.
Result<sys::UniqueFd> open_operation_prefix(const Intent& intent, const PrefixMetadataLock& held);

// The prefix records nothing but this operation and is exactly as it was at admission.
// check_scope_unchanged, but for the operation's own names (its version tree and the
// command's names in bin), which the user may have changed and the installation puts right.
Result<void> check_outside_unchanged(const Intent& intent, const PrefixMetadataLock& held);
Result<void> check_scope_unchanged(const Intent& intent, const PrefixMetadataLock& held);
// The prefix exactly as it was at admission, whatever the store records beside the row.
Result<void> check_initial_digest(const Intent& intent, const PrefixMetadataLock& held);

}  // namespace vss::core::software
