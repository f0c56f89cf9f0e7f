#pragma once
// Admission: the last step of applying a software plan before the prefix is changed.
// Under the held prefix lock it re-checks the lock, refuses a prefix whose store still
// records other work, proves the prefix is exactly as planned, binds the operation's scope
// (operation_scope.hpp) and records the Intent as the prefix's one active operation.
//
// Calling sequence: open_software_metadata (metadata_lock.hpp); admit_software_operation;
// then the operation's steps, each re-checking against the Intent; finally
// complete_software_operation (operations_table.hpp) stores the Outcome and removes the
// in-progress record in one transaction. Before the insert nothing is written; the insert
// itself is one transaction.
//
// Failures: "the software prefix changed before operation admission" (stale) when the
// prefix is not the planned one; OPERATION_PENDING_MESSAGE (recovery_required) when other
// work is recorded; the inconsistency error when the request does not name the release or
// the prefix moves while the scope is bound; the lock's, the walk's and the store's errors
// unchanged.

#include <optional>
#include <string>

#include "core/descriptor/release_table.hpp"
#include "core/error/provider_error.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operation_intent.hpp"

namespace vss::core::software {

// The Intent recorded on success.
Result<Intent> admit_software_operation(const PrefixMetadataLock& held, const SoftwareRequest& request,
                                        const SoftwareRelease& release, const std::string& expected_prefix_digest,
                                        const std::optional<PrefixAllocation>& allocation);

}  // namespace vss::core::software
