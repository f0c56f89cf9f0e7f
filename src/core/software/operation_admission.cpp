/*
 * Turns a planned request into the recorded active operation, through checks that each end the
 * call on failure and one write at the end. The prefix is measured before and after the scope is
 * bound, and both digests must equal the planned one, so the Intent describes the prefix that was
 * planned. The lock is checked first and again just before the insert.
 */
#include "core/software/operation_admission.hpp"

#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software {

Result<Intent> admit_software_operation(const PrefixMetadataLock& held, const SoftwareRequest& request,
                                        const SoftwareRelease& release, const std::string& expected_prefix_digest,
                                        const std::optional<PrefixAllocation>& allocation) {
    VSS_TRY_VOID(open_software_prefix(held));
    VSS_TRY_VOID(check_software_request(request, release));
    VSS_TRY_VOID(refuse_pending_software_operation(release.command, held.prefix_path, std::nullopt));
    VSS_TRY(PrefixObservation before, observe_software_prefix(held.prefix_path, SOFTWARE_CONTROL_NAME));
    // A difference found here means the plan is stale; one that appears during the binding is
    // reported as an inconsistency instead.
    if (before.digest != expected_prefix_digest) return std::unexpected(prefix_changed_error());

    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(held.prefix_path));
    VSS_TRY(Intent intent, bind_software_scope(prefix.get(), held.prefix_path, request, release, allocation));
    // The prefix must not have moved while the scope was being bound.
    VSS_TRY(PrefixObservation after, observe_software_prefix(held.prefix_path, SOFTWARE_CONTROL_NAME));
    if (after.digest != expected_prefix_digest) return software_inconsistency_into();
    VSS_TRY_VOID(open_software_prefix(held));
    // Has to stay last: an error in any step above then leaves no operation recorded.
    VSS_TRY_VOID(insert_active_operation(prefix.get(), intent));
    return intent;
}

}  // namespace vss::core::software
