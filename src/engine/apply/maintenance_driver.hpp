#pragma once
// The maintenance driver: how a command at the terminal that changes a target's setup
// (install, select, reinstall, restore, remove, adopt) reaches the apply engine. It plans
// the operation exactly as a protocol caller would receive the plan (record, digest and
// artifact) and hands it to perform, which checks it against the target again under the
// lock. Unlike protocol planning it always plans with no target scope, never takes a
// capture mode, and creates the target's state directory and backup pool before it plans
// (they stay even when a later step refuses). It prints and stores nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "engine/apply/applied.hpp"
#include "engine/apply/apply_action.hpp"
#include "engine/apply/perform.hpp"
#include "protocol/plan/operation_kind.hpp"

namespace vss::engine {

// The promise every removing or rewriting maintenance operation makes, in its plan and in
// its report.
inline constexpr std::string_view RECORDED_FILES_ONLY =
    "only the files this provider recorded writing go; anything else under the same root is left alone";

// Plans and applies one maintenance operation on the target the command resolved, and
// opens nothing by the text the person typed; returns perform's result object
// unchanged. `applied` is the setup the operation records (the caller fills it for an
// install or an adoption); it reaches perform unchanged. A restore always names the exact
// slot in its plan: the one given, else the newest completed one ("this target has no
// backup to restore", "{} is not a completed backup of this target"); a restore operation
// without a restore action is refused with "a restore effect is required to plan a
// restore". Other refusals are those of the services called, unchanged or converted;
// where one sends the person to a request of the protocol, it names the command line, with
// `target_text` (the --target text as typed; the resolved path when empty). With `notes`,
// perform tells what the person is told besides (perform.hpp), and a change that would
// leave the target as it is is not made.
core::WireResult<core::json::Value> run_maintenance_operation(const core::CanonicalTarget& target,
                                                              protocol::OperationKind operation,
                                                              const PlannedAction& action, const Applied& applied,
                                                              std::string_view target_text = {},
                                                              ChangeNotes* notes = nullptr);

// The planning half of run_maintenance_operation: the operation perform is handed.
// Creates the state directory and backup pool where absent; writes nothing else.
core::WireResult<ApplyOperation> plan_maintenance_operation(const core::CanonicalTarget& target,
                                                            protocol::OperationKind operation,
                                                            const PlannedAction& action, const Applied& applied);

// The plan's effect lines: "capture the current target into a new backup slot", then the
// lines of the action. `setup_id` is the applied record's setup, if any.
std::vector<std::string> describe_maintenance_effects(const PlannedAction& action,
                                                      const std::optional<std::string>& setup_id);

}  // namespace vss::engine
