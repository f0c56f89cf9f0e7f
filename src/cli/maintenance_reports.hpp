#pragma once
// The procedures of the maintenance commands, one per command word, run by
// execute_maintenance_command. Each prints its report line by line as it goes, so lines
// printed before a failure stay printed.

#include "cli/output.hpp"
#include "core/error/wire_refusal.hpp"
#include "protocol/argv/maintenance_command.hpp"

namespace vss::cli {

core::WireResult<void> run_list(Output& output);
core::WireResult<void> run_software(const protocol::MaintenanceCommand& command, Output& output);

// Refuses a prefix text that is not an absolute path, before anything is read.
core::WireResult<void> require_absolute_prefix(const std::string& prefix);

}  // namespace vss::cli
