#pragma once
// The maintenance driver: how a command at the terminal that changes a target's setup
// (install, select, reinstall, restore, remove, adopt) reaches the apply engine. It takes
// the target lock, plans the operation under it exactly as a protocol caller would receive
// the plan (record, digest and artifact) and hands it to perform, which checks it against
// the target again. Unlike protocol planning it always plans with no target scope, never
// takes a capture mode, and creates the target's state directory and backup pool before
// it plans (they stay even when a later step refuses). It prints and stores nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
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

// What a command read of the target before the driver locked it, and chose its operation
// (and what it reported) by, asked again under the lock: the path of what is no longer as
// it was read, or none. Where it names one, the operation is refused before anything is
// captured: "{path} changed after this command read it; no effect was made: run the same
// command again" (stale). What the choice does not rest on may change meanwhile: the
// operation is then the one a run after that change would make.
using DecidedOn = std::function<core::WireResult<std::optional<std::string>>()>;

// The readings of the provider state the commands choose by: that a state file is there
// (remove takes away whatever it records), or that it records the setup `setup_id`
// (reinstall lays that one back). Either names the state file when it no longer holds.
DecidedOn recorded_state_is_there(const core::CanonicalTarget& target);
DecidedOn recorded_setup_is(const core::CanonicalTarget& target, std::string setup_id);

// Plans and applies one maintenance operation on the target the command resolved, and
// opens nothing by the text the person typed; returns perform's result object
// unchanged. The target is locked first, as perform locks it, and planned under that
// lock: what the plan is made of is what the apply finds, and a run that meets another's
// lock is refused before it reads anything ("another vesk-setup-system run is changing
// {target} right now; run this again when it ends"); `decided_on` is then checked. `applied`
// is the setup the operation records (the caller fills it for an install or an adoption);
// it reaches perform unchanged. A restore always names the exact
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
                                                              const DecidedOn& decided_on = {},
                                                              ChangeNotes* notes = nullptr);

// The planning half of run_maintenance_operation, without the lock: the operation perform
// is handed. Creates the state directory and backup pool where absent; writes nothing else.
core::WireResult<ApplyOperation> plan_maintenance_operation(const core::CanonicalTarget& target,
                                                            protocol::OperationKind operation,
                                                            const PlannedAction& action, const Applied& applied);

// The plan's effect lines: "capture the current target into a new backup slot", then the
// lines of the action. `setup_id` is the applied record's setup, if any.
std::vector<std::string> describe_maintenance_effects(const PlannedAction& action,
                                                      const std::optional<std::string>& setup_id);

}  // namespace vss::engine
