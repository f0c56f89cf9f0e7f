#include "engine/executor/provider_executor.hpp"

#include <string>

namespace vss::engine {

core::WireResult<core::json::Value> execute_provider_request(const protocol::ProviderRequest& request) {
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        std::string(protocol::provider_command_word(request.command)) +
                            " is not available in this build yet");
}

}  // namespace vss::engine
