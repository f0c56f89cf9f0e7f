/*
 * Builds the plan for one requested operation, or returns the first refusal met on the way. The
 * request passes its recovery mode check, the target and its backups are resolved, the flags are
 * checked, and the provider state yields the recorded paths. The target is then measured, and the
 * operation's own planner adds effects, end states and bindings. Everything is gathered into one
 * set of parts, which must pass the plan invariants before a response is made. The measurement has
 * to precede the link check, which uses it.
 */
#include "engine/forward/contribution_value.hpp"
#include "engine/planning/plan_operation.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/backup/backup_pool.hpp"
#include "core/backup/slot_record.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"
#include "core/state/provider_state.hpp"
#include "engine/capture/capture_mode.hpp"
#include "engine/capture/capture_paths.hpp"
#include "engine/capture/native_coverage.hpp"
#include "engine/capture/slot_restore.hpp"
#include "engine/facts/projection_profile.hpp"
#include "engine/facts/provider_facts.hpp"
#include "engine/planning/forward_planning.hpp"
#include "engine/planning/operation_planners.hpp"
#include "engine/planning/software_planning.hpp"
#include "engine/region/instruction_region.hpp"
#include "engine/region/region_planning.hpp"
#include "engine/state/managed_scope.hpp"
#include "engine/state/restore_slot.hpp"
#include "engine/state/target_measurement.hpp"
#include "engine/state/target_state_dir.hpp"
#include "protocol/plan/plan_artifact.hpp"
#include "protocol/plan/plan_expiry.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::to_wire;
using core::json::Value;
using protocol::OperationKind;
using protocol::PlanRequest;

constexpr std::string_view FORWARD_MODE = "forward";

// Backup, restore, reset and the two instruction operations count as target operations too, beside
// install, replace and remove. The checks on contributions and linked paths hang on this answer.
bool is_target_operation(OperationKind op) {
    return !protocol::is_software_operation(op) && op != OperationKind::launch;
}

bool is_instruction_operation(OperationKind op) {
    return op == OperationKind::patch_instruction_region || op == OperationKind::detach_instruction_region;
}

std::string operation_name(OperationKind op) { return std::string(protocol::operation_kind_name(op)); }

// Returns the bare unexpected value, so functions with different result types can all return it
// directly.
std::unexpected<core::WireRefusal> unsupported(std::string detail) {
    return core::refuse(ProviderErrorCode::unsupported_operation, std::move(detail));
}

// Forward configuration is planned for an install or replace of a bundle, or a remove
// without one, and takes none of the flags of other roads.
core::WireResult<void> check_recovery_mode(const PlanRequest& r) {
    // Without a recovery mode there is nothing to check; the ordinary flag checks come later.
    if (!r.recovery_mode) return {};
    const OperationKind op = r.operation;
    // The bundle decides the fit both ways: an install without one fails here, and so does a
    // remove with one.
    const bool operation_fits = ((op == OperationKind::install || op == OperationKind::replace) && r.bundle) ||
                                (op == OperationKind::remove && !r.bundle);
    // The target scope is not in this list, so a forward plan may name one.
    const bool no_other_flags = !r.backup_ref && !r.capture_mode && !r.permission_profile && !r.prefix &&
                                !r.software_version && !r.instruction_section;
    if (*r.recovery_mode == FORWARD_MODE && operation_fits && no_other_flags) return {};
    // A mode other than "forward", an operation that does not fit and a stray flag all end in this
    // same refusal, which does not tell them apart.
    return binding_refusal();
}

std::string declared_scopes(const core::HarnessDescriptor& d) {
    std::string names;
    for (const core::ScopedProfileRow& row : d.scoped_profiles) {
        if (!names.empty()) names += ", ";
        names += core::target_scope_name(row.scope);
    }
    return names;
}

// ["default"]: the offered names in double quotation marks, in square brackets.
std::string offered_profiles(const core::HarnessDescriptor& d) {
    std::string list = "[";
    for (std::string_view name : d.permission_profiles) {
        // The list starts with the opening bracket, so a size above 1 means that a name is already
        // in it. Two names a and b give ["a", "b"], and none gives [].
        if (list.size() > 1) list += ", ";
        list += "\"";
        list += name;
        list += "\"";
    }
    return list + "]";
}

// The checks of the flags against the operation, before anything is measured.
core::WireResult<void> check_request_flags(const core::HarnessDescriptor& d, const PlanRequest& r) {
    const OperationKind op = r.operation;
    const std::string name = operation_name(op);
    // The project scope is refused for every operation, so the checks below see either no scope or
    // another one.
    if (r.target_scope == core::TargetScope::project) {
        return unsupported("--target-scope project names a target this provider publishes no projection profile "
                           "for; it declares " + declared_scopes(d));
    }
    if (!protocol::is_software_operation(op)) {
        if (r.prefix) {
            return unsupported(name + ": configures a target and installs no program, so --prefix " + *r.prefix +
                               " means nothing to it");
        }
        if (r.software_version) {
            return unsupported(name + ", installs no program, so --software-version " + *r.software_version +
                               " means nothing to it");
        }
    }
    if (r.instruction_section && op != OperationKind::patch_instruction_region) {
        return unsupported(name + " takes no instruction section; patch_instruction_region is the operation that "
                                  "reads --instruction-section");
    }
    // A section that is given but empty counts as missing.
    if (op == OperationKind::patch_instruction_region && (!r.instruction_section || r.instruction_section->empty())) {
        return unsupported("patch_instruction_region needs --instruction-section with marked bytes");
    }
    if (is_instruction_operation(op) && r.target_scope) {
        return unsupported(name + " acts on the user-global instruction surface; --target-scope " +
                           std::string(core::target_scope_name(*r.target_scope)) +
                           " names a scoped target where this provider declares none");
    }
    // Past this check a bundle can only belong to install, replace or remove, which the copying of
    // the claim into the plan relies on.
    if (r.bundle && op != OperationKind::install && op != OperationKind::replace && op != OperationKind::remove) {
        return unsupported(name + " reads no bundle, so one named for it would be echoed into the plan and never "
                                  "read; install, replace and remove are the operations that take one");
    }
    if (r.permission_profile) {
        const auto& offered = d.permission_profiles;
        if (std::find(offered.begin(), offered.end(), *r.permission_profile) == offered.end()) {
            return core::refuse(ProviderErrorCode::unsupported_permission_profile,
                                *r.permission_profile + " is not a permission profile " + std::string(d.program_name) +
                                    " declares; it offers " + offered_profiles(d));
        }
    }
    // The parsed value is dropped: this asks only whether the text parses, not whether the moment
    // has already passed.
    if (!protocol::parse_expires_at(r.expires_at)) {
        return core::refuse(ProviderErrorCode::stale,
                            "the expiry " + r.expires_at + " is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no "
                                                           "plan made from it could ever be applied");
    }
    return {};
}

// The paths a backup of this operation will capture; they must be content, not links.
core::WireResult<std::vector<std::string>> owned_capture_paths(const std::string& target,
                                                               std::optional<core::TargetScope> scope,
                                                               const std::vector<std::string>& recorded,
                                                               OperationKind op) {
    if (is_instruction_operation(op)) {
        // The instruction file joins the recorded paths even when it was never recorded, and the
        // search keeps it from being listed twice.
        std::vector<std::string> paths = recorded;
        if (std::find(paths.begin(), paths.end(), INSTRUCTION_PATH) == paths.end()) {
            paths.emplace_back(INSTRUCTION_PATH);
        }
        return paths;
    }
    // A reset takes entries whole, so its capture covers the roots of the scope's surface rather
    // than the recorded paths.
    if (op == OperationKind::reset) return scope_surface_roots(scope);
    return list_owned_paths(target, scope, recorded, op);
}

// What the operation's own planner adds to the plan.
struct Planned {
    // What a planner leaves unset stays empty here and reaches the plan as empty or absent.
    // Effects are filled on every road that succeeds.
    std::vector<std::string> effects;
    std::vector<protocol::EndState> end_state;
    // Starts as the reference of the request; a restore puts the name of the selected slot in its
    // place.
    std::optional<std::string> backup_ref;
    std::optional<std::string> restore_target_digest;
    // At most one of the instruction and software plans is set, since each comes from its own
    // cases of the operation switch.
    std::optional<InstructionRegionPlan> instruction;
    std::optional<SoftwarePlan> software;
};

core::WireResult<Planned> plan_restore(const TargetBackups& where, const PlanRequest& r) {
    // The reference may be absent, so the slot is settled here once; the payload, the effect line,
    // the digest and the plan's reference below all use this one selection.
    VSS_TRY(SelectedSlot slot, select_backup_for_restore(where.pool, r.backup_ref));
    VSS_TRY(std::string payload, to_wire(core::open_backup_slot(where.pool.path, slot.name)));
    Planned planned;
    planned.effects = {"capture the current target before restoring", "restore the target from " + slot.name};
    // The digest is worked out from the slot's payload and record against the target path, so the
    // plan can bind the outcome before anything is restored.
    VSS_TRY(planned.restore_target_digest, digest_restore_target(payload, slot.record, where.target.path));
    // The plan names the exact slot its digest was taken from, so that a newer slot
    // captured before the apply cannot be restored in its place.
    planned.backup_ref = slot.name;
    return planned;
}

// Dispatches to the planner of the operation. Each case returns by itself, so there is no shared
// step after the switch, and a new case must fill the effects and return too.
core::WireResult<Planned> plan_effects(const TargetBackups& where, const PlanRequest& r,
                                       const std::vector<std::string>& recorded) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    const std::string& target = where.target.path;
    const std::string target_text = protocol::copy_plan_string(target);
    const OperationKind op = r.operation;
    Planned planned;
    // Set before the switch so that the request's reference is carried along unless a case
    // replaces the whole result, as restore does.
    planned.backup_ref = r.backup_ref;
    switch (op) {
        case OperationKind::install:
        case OperationKind::replace: {
            VSS_TRY(planned.effects, plan_install_effects(where.target, r));
            return planned;
        }
        case OperationKind::backup: planned.effects = {backup_effect_line(target_text)}; return planned;
        case OperationKind::restore: return plan_restore(where, r);
        case OperationKind::remove: {
            // The state itself is not used here. The call lets a state that cannot be read refuse
            // the remove, on the forward road as well as the ordinary one.
            VSS_TRY_VOID(read_provider_state_if_present(target));
            if (r.recovery_mode) {
                // A forward remove fills only the effects; its end states stay empty, unlike those
                // of an ordinary remove with a bundle.
                VSS_TRY(planned.effects, plan_forward_remove_effects(where.target, r));
                return planned;
            }
            VSS_TRY(RemoveEffects remove, plan_remove_effects(r, recorded));
            planned.effects = std::move(remove.effects);
            planned.end_state = std::move(remove.end_state);
            return planned;
        }
        case OperationKind::reset: {
            VSS_TRY(core::ProviderStateLoad load, to_wire(core::read_provider_state(target, d.provider_state_file_name)));
            // The owned entries go whole in a reset, so a recorded state is the precondition:
            // without one the operation is refused instead of being planned as doing nothing.
            if (!load.is_present()) {
                return unsupported("reset empties declared namespaces whole, and " + target_text +
                                   " holds no record of this provider writing here; refused rather than guessing "
                                   "whose files those are");
            }
            planned.effects = whole_entries_notice();
            return planned;
        }
        case OperationKind::software_install:
        case OperationKind::software_update:
        case OperationKind::software_remove: {
            VSS_TRY(planned.software, plan_software_effects(d, r));
            // The steps are copied and not moved, because the software plan stays in the result
            // and its other fields are moved into the plan later.
            planned.effects = planned.software->description.steps;
            return planned;
        }
        case OperationKind::launch: return unsupported(operation_name(op) + " is not declared by this provider");
        case OperationKind::patch_instruction_region: {
            VSS_TRY(planned.instruction, check_patch_instruction_request(where.target, r));
            planned.effects = planned.instruction->effects;
            return planned;
        }
        case OperationKind::detach_instruction_region: {
            VSS_TRY(planned.instruction, read_instruction_file_region(where.target));
            planned.effects = planned.instruction->effects;
            return planned;
        }
    }
    // Reached only when the value matches none of the cases above, since each of them returns.
    return unsupported(operation_name(op) + " is not declared by this provider");
}

// The lines a native capture binding adds after the operation's own.
void add_native_lines(const protocol::NativeCapture& binding, const std::string& target, Planned& planned) {
    std::string base = target;
    // A path without a parent falls back to the target itself. For a target /a/b with a parent
    // base the line names /a.
    if (binding.base_root == protocol::NativeBaseRoot::parent) base = core::parent_path(target).value_or(target);
    planned.effects.push_back("preserve complete native configuration under " + protocol::copy_plan_string(base));
    // Only a binding with a restore digest replaces anything, so a capture alone gets the first
    // line and not this one.
    if (binding.restore_digest) {
        planned.effects.emplace_back(
            "replace the complete captured surface, including later user additions and shared native files");
    }
}

}  // namespace

core::WireResult<Value> plan_operation(const protocol::PlanOperationRequest& request) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    const PlanRequest& r = request.plan;
    const OperationKind op = r.operation;
    const std::optional<core::TargetScope> scope = r.target_scope;

    // Comes before the target is resolved, so a forward request that does not fit is refused
    // without touching the file system.
    VSS_TRY_VOID(check_recovery_mode(r));

    VSS_TRY(TargetBackups where, target_backups_path(request.target));
    const std::string& target = where.target.path;
    // The recovery gate stands before the provider state is read and the target measured, so a
    // refusal here keeps the plan from resting on either.
    VSS_TRY_VOID(check_recovery_gate(where.target.state_dir(), where.pool));
    // A forward plan skips this check, and so do software operations and launch.
    if (!r.recovery_mode && is_target_operation(op)) VSS_TRY_VOID(check_structured_contributions(where.target));

    VSS_TRY_VOID(check_request_flags(d, r));

    // One reading of the provider state serves the scope check and the recorded paths.
    VSS_TRY(core::ProviderStateLoad load, to_wire(core::read_provider_state(target, d.provider_state_file_name)));
    // Must pass before the recorded paths are taken from the same load for this scope.
    VSS_TRY_VOID(check_managed_scope(target, scope, load));
    VSS_TRY(std::vector<std::string> recorded, core::recorded_written_paths(d, target, scope, load));
    VSS_TRY(std::optional<protocol::NativeCapture> binding,
            check_capture_mode(target, scope, op, r.capture_mode, r.backup_ref, where.pool));
    std::vector<std::string> roots;
    if (binding) {
        // With a native capture binding the measurement covers the recorded paths alone; without
        // one it covers the owned paths listed for the operation.
        roots = recorded;
    } else {
        VSS_TRY(roots, list_owned_paths(target, scope, recorded, op));
    }
    // The roots are moved away here, so the link check below builds its own list of paths.
    VSS_TRY(TargetMeasurement measured, measure_target(where.target, std::move(roots)));
    VSS_TRY(ProjectionProfile profile, projection_profile_for_scope(d, scope));
    VSS_TRY(ProviderFacts facts, build_provider_facts(d));

    // Runs after the measurement, whose result it takes, and before the planners. Forward plans
    // are left out, as they capture no backup.
    if (!r.recovery_mode && is_target_operation(op)) {
        VSS_TRY(std::vector<std::string> owned, owned_capture_paths(target, scope, recorded, op));
        VSS_TRY_VOID(refuse_linked_capture_paths(target, owned, measured));
    }

    VSS_TRY(Planned planned, plan_effects(where, r, recorded));
    // The lines go in after the operation's own, and before the effects are moved into the parts
    // below.
    if (binding) add_native_lines(*binding, target, planned);

    protocol::PlanParts parts;
    parts.provider_id = std::string(d.program_name);
    parts.provider_version = std::string(d.program_version);
    parts.provider_build_digest = facts.build_digest;
    parts.provider_release_digest = r.provider_release_digest;
    parts.operation_id = r.operation_id;
    parts.canonical_target = protocol::copy_plan_string(target);
    // Moving the digest out is possible only here, after the link check has used the measurement.
    // The plan thereby names the state of the target it was made from.
    parts.expected_target_digest = std::move(measured.digest);
    parts.projection_profile_digest = profile.digest;
    parts.expires_at = r.expires_at;
    parts.operation = op;
    parts.target_scope = scope;
    parts.effects = std::move(planned.effects);
    parts.end_state = std::move(planned.end_state);
    // Only install, replace and remove get this far with a bundle, and their planners
    // have validated it.
    if (r.bundle) parts.bundle = protocol::copy_plan_request_record(*r.bundle);
    // For a restore this is the exact slot name, even when the request gave no reference.
    parts.backup_ref = std::move(planned.backup_ref);
    parts.restore_target_digest = std::move(planned.restore_target_digest);
    parts.permission_profile = r.permission_profile;
    parts.native_capture = std::move(binding);
    // Absent for operations on a target, whose plans then carry none of these four fields.
    if (planned.software) {
        parts.software_prefix = std::move(planned.software->prefix);
        parts.expected_software_digest = std::move(planned.software->expected_digest);
        parts.software_version = std::move(planned.software->description.version);
        parts.software_artifacts = std::move(planned.software->description.artifacts);
    }
    // Set only by the patch and detach cases. The path, text and digest are moved out, so the
    // instruction plan must not be read after this block.
    if (planned.instruction) {
        parts.instruction_path = std::move(planned.instruction->instruction_path);
        parts.instruction_text = std::move(planned.instruction->instruction_text);
        parts.instruction_observed_digest = std::move(planned.instruction->instruction_observed_digest);
        parts.instruction_observed_present = planned.instruction->instruction_observed_present;
    }
    // The parts are handed over whole and must be complete by now; a part set after this line
    // would not reach the plan. A broken invariant is returned as a refusal in place of a
    // response.
    VSS_TRY(protocol::Plan plan, protocol::validate_plan_invariants(std::move(parts)));
    // The plan builder leaves the recovery mode out; a forward plan carries it, which is
    // what routes its apply to forward configuration and what its binding checks.
    plan.recovery_mode = r.recovery_mode;
    return protocol::plan_operation_response(plan);
}

}  // namespace vss::engine
