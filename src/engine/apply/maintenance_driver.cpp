/*
 * Plans a maintenance operation and carries it out under one hold of the target lock.
 * run_maintenance_operation locks the state directory, asks the caller's DecidedOn check whether
 * its earlier reading still holds, plans with plan_in and passes the result to perform_locked.
 * plan_in measures the target, fixes the slot of a restore and derives the ApplyOperation from a
 * validated, digested plan. plan_maintenance_operation uses the same planning without performing
 * it. If a run fails in a target that had no state directory, the unused one is taken away again.
 */
#include "engine/apply/maintenance_driver.hpp"

#include <optional>

#include "core/backup/backup_layout.hpp"
#include "core/backup/slot_record.hpp"
#include "core/fs/target_lock.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/path.hpp"
#include "core/fs/tree_observation.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/sys.hpp"
#include "engine/capture/capture_mode.hpp"
#include "engine/capture/capture_paths.hpp"
#include "engine/facts/projection_profile.hpp"
#include "engine/facts/provider_facts.hpp"
#include "engine/state/restore_slot.hpp"
#include "engine/state/target_measurement.hpp"
#include "engine/state/target_state_dir.hpp"
#include "protocol/plan/plan.hpp"
#include "protocol/plan/plan_artifact.hpp"
#include "protocol/plan/plan_expiry.hpp"

namespace vss::engine {

namespace {

using core::to_wire;
using protocol::OperationKind;

// The emptiness test puts the separator between names only: "a" and "b" give "a, b", and no names
// give an empty text.
std::string joined(std::span<const std::string_view> names) {
    std::string text;
    for (std::string_view name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// The restore a plan names: the exact slot, and the digest of its payload.
struct PlannedRestore {
    std::string backup_ref;
    std::string restore_target_digest;
};

core::WireResult<PlannedRestore> plan_restore(const core::BackupPool& pool, const PlannedAction& action) {
    if (action.kind != ApplyAction::restore) return std::unexpected(restore_effect_required_error());
    // The slot is chosen once and then opened by that name, so the digest belongs to the very slot
    // the plan will name. With no backup_ref in the action the choice is left to the selection.
    VSS_TRY(SelectedSlot slot, select_backup_for_restore(pool, action.backup_ref));
    VSS_TRY(std::string payload, to_wire(core::open_backup_slot(pool.path, slot.name)));
    VSS_TRY(std::string digest, to_wire(core::digest_directory_tree(payload)));
    return PlannedRestore{std::move(slot.name), std::move(digest)};
}

}  // namespace

// Builds text from the action alone and reads nothing from the target. The capture line comes
// first for each kind, and for a backup it is the whole description.
std::vector<std::string> describe_maintenance_effects(const PlannedAction& action,
                                                      const std::optional<std::string>& setup_id) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    std::vector<std::string> lines{"capture the current target into a new backup slot"};
    switch (action.kind) {
        case ApplyAction::backup: break;
        case ApplyAction::restore:
            // plan_in fills in backup_ref before it asks for these lines, so a plan names its
            // slot. The other wording serves an action that has not been given one.
            lines.push_back(action.backup_ref ? "restore the target from " + *action.backup_ref
                                              : "restore the target from the most recent backup");
            break;
        case ApplyAction::remove_leaving_no_bytes: lines.emplace_back(RECORDED_FILES_ONLY); break;
        case ApplyAction::reset:
            lines.push_back("these entries go whole, not file by file: " + joined(d.managed_names));
            break;
        case ApplyAction::remove_keeping_final_bytes:
            lines.emplace_back(RECORDED_FILES_ONLY);
            // An action without a bundle is described as 0 files instead of dereferencing an empty
            // optional.
            lines.push_back("leave " + std::to_string(action.bundle ? action.bundle->files.size() : 0) +
                            " declared files behind at the bytes the bundle carries");
            break;
        case ApplyAction::tree_copy: {
            lines.emplace_back(RECORDED_FILES_ONLY);
            // The id given by the caller wins over the tree's own name; with neither, the name is
            // empty.
            const std::string name = setup_id ? *setup_id : (action.tree ? action.tree->name : std::string());
            lines.push_back("write setup " + name + " into them");
            break;
        }
        case ApplyAction::adopt:
            lines.push_back("record " + (setup_id ? *setup_id : std::string("the setup the old stamp names")) +
                            " as the setup this target holds, without writing one file of it");
            lines.push_back("move " + action.legacy_stamp.value_or(std::string()) + " into " +
                            std::string(d.state_dir_name) + "/adopted, where the old program no longer sees it");
            break;
        case ApplyAction::install_or_replace:
            lines.push_back("write the " + std::to_string(action.bundle ? action.bundle->files.size() : 0) +
                            " files the bundle declares");
            break;
        case ApplyAction::patch_instruction_region:
            lines.push_back("patch instruction region at " + (action.instruction ? action.instruction->path : ""));
            break;
        case ApplyAction::detach_instruction_region:
            lines.push_back("detach instruction region at " + (action.instruction ? action.instruction->path : ""));
            break;
    }
    return lines;
}

namespace {

// The plan of a maintenance operation, over the state directory opened (and, for the
// driver, locked) already.
core::WireResult<ApplyOperation> plan_in(const TargetStateDir& dir, OperationKind operation,
                                         const PlannedAction& action, const Applied& applied) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    const core::CanonicalTarget& target = dir.target;
    // Maintenance has no target scope, so none is passed here or to the calls below that take one.
    VSS_TRY(std::vector<std::string> recorded, core::load_recorded_written_paths(d, target.path, std::nullopt));
    VSS_TRY(std::vector<std::string> owned, list_owned_paths(target.path, std::nullopt, recorded, operation));
    // This measurement becomes the plan's expected_target_digest and also feeds the operation id,
    // so both speak of the same state of the target.
    VSS_TRY(std::string measured, measure_target_digest(target, owned));
    VSS_TRY(ProviderFacts facts, build_provider_facts(d));
    VSS_TRY(ProjectionProfile profile, global_projection_profile(d));
    // One reading of the clock serves both the operation id and the expiry; two readings could
    // differ.
    const std::int64_t now = core::sys::now_unix_millis();
    const std::string operation_id = protocol::make_operation_id(measured, now);

    // The caller's action is const and stays as it was; the chosen slot is written into this copy.
    PlannedAction planned = action;
    std::optional<PlannedRestore> restore;
    // The test is on operation, while plan_restore checks the kind of the action. A restore
    // operation paired with another action is refused there.
    if (operation == OperationKind::restore) {
        VSS_TRY(restore, plan_restore(dir.pool, planned));
        // From here on the restore names an exact slot. Left open, the request for the newest
        // backup could mean another slot by the time it is carried out.
        planned.backup_ref = restore->backup_ref;
    }
    // This comes after the slot is fixed because the check takes backup_ref, and for a restore it
    // has to look at the slot that will be used.
    VSS_TRY(std::optional<protocol::NativeCapture> binding,
            check_capture_mode(target.path, std::nullopt, operation, std::nullopt, planned.backup_ref, dir.pool));

    protocol::PlanParts parts;
    parts.provider_id = std::string(d.program_name);
    parts.provider_version = std::string(d.program_version);
    parts.provider_build_digest = facts.build_digest;
    // A person at the terminal names no release; the plan records that as an empty text.
    parts.provider_release_digest = "";
    parts.operation_id = operation_id;
    parts.canonical_target = protocol::copy_plan_string(target.path);
    parts.expected_target_digest = measured;
    parts.projection_profile_digest = profile.digest;
    parts.expires_at = protocol::plan_expiry_timestamp(now);
    parts.operation = operation;
    // The lines are made from planned, not action, so that they name the slot chosen above.
    parts.effects = describe_maintenance_effects(planned, applied.setup_id);
    if (restore) {
        parts.backup_ref = restore->backup_ref;
        parts.restore_target_digest = restore->restore_target_digest;
    }
    parts.native_capture = std::move(binding);
    // The parts are moved away here, so what follows reads from the validated plan. The digest is
    // computed from that plan as well, not from the parts.
    VSS_TRY(protocol::Plan plan, protocol::validate_plan_invariants(std::move(parts)));
    VSS_TRY(std::string digest, protocol::compute_plan_digest(plan));

    ApplyOperation apply;
    // The id and the expected digest are copied from the plan itself, so the operation cannot
    // disagree with the plan it carries.
    apply.operation_id = plan.operation_id;
    apply.plan_digest = std::move(digest);
    apply.expected_target_digest = plan.expected_target_digest;
    apply.applied = applied;
    apply.plan = protocol::plan_to_json(plan);
    apply.action = std::move(planned);
    apply.operation = operation;
    return apply;
}

std::unexpected<core::WireRefusal> changed_since_read(const std::string& path) {
    return core::refuse(core::ProviderErrorCode::stale,
                        path + " changed after this command read it; no effect was made: run the same command again");
}

// The provider state file, when `holds` no longer holds of what it reads there.
DecidedOn provider_state_still(const core::CanonicalTarget& target,
                               std::function<bool(const core::ProviderStateLoad&)> holds) {
    // The closure holds its own copies of target and holds, because it runs later, under the lock,
    // when the function that made it has returned.
    return [target, holds = std::move(holds)]() -> core::WireResult<std::optional<std::string>> {
        const std::string_view name = core::harness_descriptor().provider_state_file_name;
        VSS_TRY(core::ProviderStateLoad now, to_wire(core::read_provider_state(target.path, name)));
        // An empty answer means the decision still stands; a path names the file that changed and
        // ends up in the stale refusal. A file that cannot be read is a failure of its own, not a
        // change.
        if (holds(now)) return std::nullopt;
        return core::join_path(target.path, name);
    };
}

}  // namespace

// Asks only that the state is not absent and does not look at what it records.
DecidedOn recorded_state_is_there(const core::CanonicalTarget& target) {
    return provider_state_still(target, [](const core::ProviderStateLoad& load) { return !load.is_absent(); });
}

DecidedOn recorded_setup_is(const core::CanonicalTarget& target, std::string setup_id) {
    return provider_state_still(target, [setup_id = std::move(setup_id)](const core::ProviderStateLoad& load) {
        // is_present is tested before state() is used. A load with no state to read answers false,
        // so it counts as a change.
        return load.is_present() && load.state().setup_stable_id == setup_id;
    });
}

core::WireResult<ApplyOperation> plan_maintenance_operation(const core::CanonicalTarget& target, OperationKind operation,
                                                            const PlannedAction& action, const Applied& applied) {
    // The lock is not taken here, so the target can change after this measurement; the returned
    // operation carries the digest it was planned against.
    VSS_TRY(TargetStateDir dir, open_target_state_dir(target));
    return plan_in(dir, operation, action, applied);
}

namespace {

// Whether the target's state directory stands; only "does not exist" says it does not, so
// that nothing is ever taken away on the strength of a status that could not be read.
bool state_directory_stands(const core::CanonicalTarget& target) {
    // lstat looks at the name itself, so a symbolic link there counts as standing even when it
    // leads nowhere. A status refused for lack of permission counts as standing too.
    auto st = core::sys::lstat(target.state_dir());
    return st || !st.error().not_found();
}

// A change refused before it began, in a target that had no state directory, takes away
// what opening it made: the empty pool, the lock file (while the lock is still held, so
// that no run takes it meanwhile) and then the state directory, each only while nothing
// else is in it. Whatever cannot be taken away so stays, as any later run settles it.
void withdraw_unused_state_directory(std::optional<LockedTargetStateDir>& locked) {
    namespace sys = core::sys;
    const TargetStateDir& dir = locked->dir;
    const int state_fd = dir.state->fd();
    (void)sys::unlinkat(state_fd, std::string(core::BACKUP_POOL_DIR_NAME), AT_REMOVEDIR, dir.pool.path);
    // A pool that holds a slot cannot be removed by the call above, so it shows up in this
    // listing. The names are then two, not the lock file alone, and the directory is kept.
    auto names = sys::list_directory(state_fd, dir.state_dir);
    const std::string lock_name(core::TARGET_LOCK_FILE_NAME);
    if (!names || *names != std::vector<std::string>{lock_name}) return;
    if (!sys::unlinkat(state_fd, lock_name, 0, core::join_path(dir.state_dir, lock_name))) return;
    // dir refers into locked, so the path is copied before the reset destroys what it refers to.
    // The removal after the reset goes by path for the same reason.
    const std::string state_dir = dir.state_dir;
    locked.reset();
    (void)sys::unlinkat(AT_FDCWD, state_dir, AT_REMOVEDIR, state_dir);
}

}  // namespace

core::WireResult<core::json::Value> run_maintenance_operation(const core::CanonicalTarget& target,
                                                              OperationKind operation, const PlannedAction& action,
                                                              const Applied& applied, std::string_view target_text,
                                                              const DecidedOn& decided_on, ChangeNotes* notes) {
    // This has to be read before the directory is opened, since opening creates it where it is
    // absent and the answer would then be true in either case.
    const bool state_was_there = state_directory_stands(target);
    // The optional lets the clean-up release the lock early, between removing the lock file and
    // removing the directory.
    std::optional<LockedTargetStateDir> locked;
    {
        VSS_TRY(LockedTargetStateDir opened, open_locked_target_state_dir(target));
        locked.emplace(std::move(opened));
    }
    // The steps sit in a lambda so that a refusal from any of them returns to one place, where the
    // clean-up is decided while the lock is still held.
    auto attempt = [&]() -> core::WireResult<core::json::Value> {
        if (decided_on) {
            // The caller decided before the lock was taken. Asking again here, ahead of the
            // planning, means no other holder of the lock can change the answer before the
            // operation is performed.
            VSS_TRY(std::optional<std::string> changed, decided_on());
            if (changed) return changed_since_read(*changed);
        }
        VSS_TRY(ApplyOperation apply, plan_in(locked->dir, operation, action, applied));
        apply.terminal =
            TerminalCaller{target_text.empty() ? target.path : std::string(target_text), apply.operation_id};
        return perform_locked(*locked, apply, notes);
    };
    core::WireResult<core::json::Value> result = attempt();
    // A failure that comes after a backup was captured gets here as well; the pool is then not
    // empty, so it stays with its slot.
    if (!result && !state_was_there) withdraw_unused_state_directory(locked);
    return result;
}

}  // namespace vss::engine
