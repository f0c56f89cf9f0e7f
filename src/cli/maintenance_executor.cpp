#include "cli/maintenance_executor.hpp"

#include <string>

namespace vss::cli {

core::WireResult<void> execute_maintenance_command(const protocol::MaintenanceCommand& command, Output&) {
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        std::string(protocol::maintenance_word_text(command.word)) +
                            " is not available in this build yet");
}

}  // namespace vss::cli
