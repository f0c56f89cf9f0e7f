#pragma once
// `status --json`: gathers the inputs of the status report in a fixed order (the target and
// its backup pool, the scope, the recorded written paths, the measured target digest, the
// published journal) and answers with the report. It takes no lock, writes nothing and
// creates nothing, not even the state directory.

#include "core/error/wire_refusal.hpp"
#include "engine/status/status_report.hpp"
#include "protocol/argv/provider_command.hpp"

namespace vss::engine {

// The answer measured but not yet written, for an output that takes it in pieces
// (write_status_report). Refusals: the target's canonicalisation, "--target-scope {} names
// a target this provider publishes no projection profile for" (unsupported_operation) for
// "project" before anything of the target is read, the provider state read, the recorded
// written paths (among them a state of another schema), the measurement, the journal read
// and the report.
core::WireResult<StatusReport> measure_status(const protocol::StatusRequest& request);

}  // namespace vss::engine
