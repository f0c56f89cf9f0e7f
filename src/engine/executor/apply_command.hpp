#pragma once
// apply-operation's front door: it proves that the --plan file is the plan the caller
// approved and hands it to the one applier that owns it. It writes nothing and takes no
// lock; the applier does both.
//
//   1. read the --plan file whole: a regular file of bounded size, opened without
//      blocking, so a pipe or a device is refused at once;
//   2. parse it as one JSON value in which no object repeats a member name ("the approved
//      plan repeats a member: {}", provider_unavailable), so the plan has one meaning;
//   3. its tagged digest under "olvo:provider-plan:v3" (over canonical JSON, so layout
//      and member order do not count) must equal --plan-digest byte for byte;
//   4. a plan with a recovery_mode member (any value) belongs to forward configuration;
//      a software_install, software_update or software_remove plan to the software
//      applier; every other plan to the target applier.
// The flags only some appliers take are refused on the way: --prefix and
// --software-artifact on a forward plan, --prepare without forward configuration, a
// bundle on a software plan, --cancel on a target plan.

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/provider_command.hpp"

namespace vss::engine {

core::WireResult<core::json::Value> apply_operation(const protocol::ApplyOperationRequest& request);

}  // namespace vss::engine
