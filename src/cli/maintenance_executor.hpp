#pragma once
// Runs one maintenance command, printing its report line by line on standard output.

#include "cli/output.hpp"
#include "core/error/wire_refusal.hpp"
#include "protocol/argv/maintenance_command.hpp"

namespace vss::cli {

core::WireResult<void> execute_maintenance_command(const protocol::MaintenanceCommand& command, Output& output);

}  // namespace vss::cli
