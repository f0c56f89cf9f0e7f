#pragma once
// Runs one provider command: its result is one JSON value, the status report, or a
// refusal. One arm per command; an arm whose services this build does not have yet
// refuses with provider_unavailable, naming what is missing. The executor prints nothing:
// the status report, which grows with the setup, is handed over measured but not encoded,
// for the caller to write in pieces (write_status_report).

#include <variant>

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "engine/status/status_report.hpp"
#include "protocol/argv/provider_command.hpp"

namespace vss::engine {

using ProviderAnswer = std::variant<core::json::Value, StatusReport>;

core::WireResult<ProviderAnswer> execute_provider_request(const protocol::ProviderRequest& request);

}  // namespace vss::engine
