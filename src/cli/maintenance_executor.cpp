#include "cli/maintenance_executor.hpp"

#include <string>

#include "cli/maintenance_reports.hpp"

namespace vss::cli {

namespace {

using protocol::MaintenanceWord;

// What each command that this build cannot run yet is missing.
std::string_view missing_service(MaintenanceWord word) {
    switch (word) {
        case MaintenanceWord::install:
        case MaintenanceWord::select:
        case MaintenanceWord::reinstall:
            return "the catalog install through the setup engine's maintenance driver";
        case MaintenanceWord::restore:
        case MaintenanceWord::remove:
        case MaintenanceWord::adopt:
            return "the setup engine's maintenance driver";
        case MaintenanceWord::rollback:
            return "the software records store and the software operations";
        default:
            return "its target state services";
    }
}

core::WireResult<void> refuse_unavailable(MaintenanceWord word) {
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        std::string(protocol::maintenance_word_text(word)) + " is not available in this build: it needs " +
                            std::string(missing_service(word)));
}

}  // namespace

core::WireResult<void> execute_maintenance_command(const protocol::MaintenanceCommand& command, Output& output) {
    switch (command.word) {
        case MaintenanceWord::list: return run_list(output);
        case MaintenanceWord::software: return run_software(command, output);
        case MaintenanceWord::rollback: VSS_TRY_VOID(require_absolute_prefix(command.prefix)); break;
        default: break;
    }
    return refuse_unavailable(command.word);
}

}  // namespace vss::cli
