/*
 * Switches a prefix's command to an installed version, verifying before and after, then deletes
 * the switch record. Each step returns at its first failure, so the order decides what a failed
 * rollback leaves behind.
 */
#include "core/software/rollback.hpp"

#include "core/software/exposure_switch.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

std::string bin_command_path(const RollbackTarget& target) { return target.prefix_path + "/bin/" + target.command; }

Result<void> roll_back_to_version(RollbackTarget target) {
    VSS_TRY_VOID(verify_installed_software(target));
    const std::string executable = target.prefix_path + "/" + target.version + "/" + target.member;
    VSS_TRY_VOID(
        activate_software(executable, bin_command_path(target), target.version, target.command, target.predecessor));
    // Activation has changed the exposure since the first check; failing here returns before the
    // record is deleted.
    VSS_TRY_VOID(verify_installed_software(target));
    VSS_TRY_VOID(delete_software_record(target.prefix.get(),
                                        SoftwareRecordKey{SoftwareRecordKind::switch_record, target.command, ""}));
    return fsync_directory(target.prefix.get());
}

}  // namespace vss::core::software
