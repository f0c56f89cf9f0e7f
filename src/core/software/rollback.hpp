#pragma once
// Re-exposing an installed version as a prefix's command. The rollback command builds a
// RollbackTarget under the prefix metadata lock, stores the switch record, then hands the
// target to roll_back_to_version, which verifies the version, switches the exposure
// (activate_software), verifies again and deletes the switch record. A crash before the
// deletion leaves the record: the next rollback to the same version completes the switch
// with the recorded predecessor. Version trees are never removed or changed.
//
// Failures are the software inconsistency error or those of the services called; a failure
// leaves the switch record in place.

#include <string>

#include "core/error/provider_error.hpp"
#include "core/software/installed_version.hpp"

namespace vss::core::software {

// The prefix path joined with "bin" and the command.
std::string bin_command_path(const RollbackTarget& target);

// Consumes the target: its prefix descriptor is closed on every path.
Result<void> roll_back_to_version(RollbackTarget target);

}  // namespace vss::core::software
