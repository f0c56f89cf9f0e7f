// `status`, `backups` and `diff`: what a target holds, read without a lock and without
// creating anything in it.

#include "cli/maintenance_reports.hpp"
#include "cli/report_text.hpp"
#include "core/backup/backup_pool.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/sys.hpp"
#include "engine/state/target_measurement.hpp"

namespace vss::cli {

namespace {

using core::to_wire;

core::WireResult<core::ProviderStateLoad> read_state(const core::CanonicalTarget& target) {
    return to_wire(core::read_provider_state(target.path, core::harness_descriptor().provider_state_file_name));
}

}  // namespace

core::WireResult<TargetPool> backups_pool_dir(const std::string& target_text) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(core::CanonicalTarget target, to_wire(core::canonicalize_target(target_text, d.state_dir_name)));
    std::string state_dir = target.state_dir();
    VSS_TRY_VOID(to_wire(core::check_backup_pool_location(state_dir)));
    core::BackupPool pool{core::backup_pool_path(state_dir), core::BACKUP_KEEP_COUNT};
    return TargetPool{std::move(target), std::move(state_dir), std::move(pool)};
}

core::WireResult<void> run_status(const protocol::MaintenanceCommand& command, Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(TargetPool at, backups_pool_dir(command.target));
    VSS_TRY(std::vector<std::string> written, core::load_recorded_written_paths(d, at.target.path, std::nullopt));
    VSS_TRY(std::string identity, engine::measure_target_digest(at.target, written));
    output.out("Target   " + at.target.path + "\n");
    output.out("Identity " + short_digest(identity) + "\n");
    VSS_TRY(core::ProviderStateLoad load, read_state(at.target));
    if (load.is_absent()) {
        output.out("Setup    none applied by " + std::string(d.program_name) + "\n");
    } else if (load.is_unsupported()) {
        // Only when the state was replaced between the two reads.
        output.out("Setup    recorded in schema " + std::to_string(load.state_schema()) +
                   ", which this build does not write\n");
        output.out("         reported as found; nothing was migrated\n");
    } else {
        const core::ProviderState& state = load.state();
        if (state.setup_stable_id) {
            output.out("Setup    " + *state.setup_stable_id + "\n");
        } else {
            output.out("Setup    none \u2014 the last operation named no setup\n");
        }
        output.out("Applied  operation " + state.operation_id + "\n");
        if (identity == state.target_identity_digest) {
            output.out("Drift    none\n");
        } else {
            output.out("Drift    the target has changed since it was applied\n");
            output.out("         run `diff` to see where, or `reinstall` to put it back\n");
        }
    }
    VSS_TRY(std::vector<core::CompletedSlot> slots, to_wire(core::list_completed_slots(at.pool.path)));
    output.out("Backups  " + std::to_string(slots.size()) + "\n");
    return {};
}

core::WireResult<void> run_backups(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY(TargetPool at, backups_pool_dir(command.target));
    VSS_TRY(std::vector<core::CompletedSlot> slots, to_wire(core::list_completed_slots(at.pool.path)));
    if (slots.empty()) {
        output.out("No backups. One is captured before every change.\n");
        return {};
    }
    // One listing of the holds serves every slot line.
    const std::vector<core::HeldSlot> held = core::held_slots_among(slots);
    output.out("Backups of " + at.target.path + ", newest first:\n\n");
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const core::SlotRecord& record = slots[i].record;
        std::string marks = i == 0 ? "  (restored by default)" : "";
        for (const core::HeldSlot& hold : held) {
            if (hold.name != record.backup_ref) continue;
            marks += "  (held: " + hold.reason + ")";
            break;
        }
        output.out("  " + record.backup_ref + marks + "\n");
        output.out("      before " + record.operation + ", setup " + record.setup_id.value_or("none") + "\n");
    }
    output.out("\nRestore a specific one with:  restore --backup <ref> --target <dir>\n");
    return {};
}

core::WireResult<void> run_diff(const protocol::MaintenanceCommand& command, Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(TargetPool at, backups_pool_dir(command.target));
    VSS_TRY(core::ProviderStateLoad before, read_state(at.target));
    std::vector<std::string> roots;
    if (before.is_present()) roots = before.state().written_paths;
    VSS_TRY(std::string identity, engine::measure_target_digest(at.target, roots));
    VSS_TRY(core::ProviderStateLoad load, read_state(at.target));
    if (!load.is_present()) {
        output.out("Nothing to compare: " + std::string(d.program_name) + " has applied no setup here.\n");
        return {};
    }
    const core::ProviderState& state = load.state();
    if (identity == state.target_identity_digest) {
        output.out("The target matches the setup recorded in it.\n");
        return {};
    }
    output.out("The target has changed since " + state.setup_stable_id.value_or("the recorded setup") +
               " was applied.\n");
    output.out("  recorded " + short_digest(state.target_identity_digest) + "\n");
    output.out("  observed " + short_digest(identity) + "\n");
    output.out("\nThis provider owns:\n");
    for (std::string_view name : d.managed_names) {
        bool present = core::sys::stat(core::join_path(at.target.path, name)).has_value();
        output.out(std::string("  ") + (present ? "present" : "absent ") + "  " + std::string(name) + "\n");
    }
    output.out("\n`reinstall` puts the recorded setup back. Everything else is left alone.\n");
    return {};
}

}  // namespace vss::cli
