#pragma once
// The refusal of a command whose road needs a service this build does not have yet: it
// names what is missing (provider_unavailable) instead of reporting a success it did not
// make.

#include <expected>
#include <string>
#include <string_view>

#include "core/error/wire_refusal.hpp"

namespace vss::engine {

// "{command} needs {needs}, which this build does not have yet".
inline std::unexpected<core::WireRefusal> missing_service(std::string_view command, std::string_view needs) {
    std::string detail(command);
    detail += " needs ";
    detail += needs;
    detail += ", which this build does not have yet";
    return core::refuse(core::ProviderErrorCode::provider_unavailable, std::move(detail));
}

}  // namespace vss::engine
