/*
 * Sends a parsed maintenance command to the procedure for its word and hands that procedure's
 * result back unchanged; nothing is checked or printed on the way.
 */
#include "cli/maintenance_executor.hpp"

#include "cli/maintenance_changes.hpp"
#include "cli/maintenance_reports.hpp"

namespace vss::cli {

core::WireResult<void> execute_maintenance_command(const protocol::MaintenanceCommand& command, Output& output) {
    using protocol::MaintenanceWord;
    // The switch has no default, so a value that matches no case would leave it and run adopt as
    // well; a new word needs a case of its own here.
    switch (command.word) {
        // The one procedure that is not given the command, so whatever else the command carries
        // has no effect on `list`.
        case MaintenanceWord::list: return run_list(output);
        case MaintenanceWord::status: return run_status(command, output);
        case MaintenanceWord::backups: return run_backups(command, output);
        case MaintenanceWord::diff: return run_diff(command, output);
        case MaintenanceWord::hold: return run_hold(command, output);
        case MaintenanceWord::release: return run_release(command, output);
        case MaintenanceWord::software: return run_software(command, output);
        case MaintenanceWord::rollback: return run_rollback(command, output);
        case MaintenanceWord::install: return run_install(command, output);
        case MaintenanceWord::select: return run_select(command, output);
        case MaintenanceWord::reinstall: return run_reinstall(command, output);
        case MaintenanceWord::restore: return run_restore(command, output);
        case MaintenanceWord::remove: return run_remove(command, output);
        case MaintenanceWord::adopt: break;
    }
    // Every word has its procedure; the last one is run after the switch so that the
    // compiler still sees every word handled.
    return run_adopt(command, output);
}

}  // namespace vss::cli
