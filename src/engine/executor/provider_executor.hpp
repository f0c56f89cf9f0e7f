#pragma once
// Runs one provider command: its result is one JSON value, or a refusal. One arm per
// command; an arm whose services this build does not have yet refuses with
// provider_unavailable, naming what is missing. The executor prints nothing.

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/provider_command.hpp"

namespace vss::engine {

core::WireResult<core::json::Value> execute_provider_request(const protocol::ProviderRequest& request);

}  // namespace vss::engine
