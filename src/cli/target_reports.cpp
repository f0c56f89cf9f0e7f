// `status`, `backups` and `diff`: what a target holds, read without a lock and without
// creating anything in it.

#include <algorithm>
#include <functional>
#include <set>

#include "cli/maintenance_changes.hpp"
#include "cli/maintenance_reports.hpp"
#include "cli/report_text.hpp"
#include "core/backup/backup_pool.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"
#include "core/state/journal.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/sys.hpp"
#include "core/text/terminal_text.hpp"
#include "core/state/recovery_gate.hpp"
#include "engine/capture/capture_steps.hpp"
#include "engine/forward/recorded_ownership.hpp"
#include "engine/state/applied_record.hpp"
#include "engine/state/target_measurement.hpp"
#include "engine/state/target_state_dir.hpp"
#include "engine/state/terminal_way_out.hpp"
#include "engine/status/owned_drift.hpp"

namespace vss::cli {

namespace {

using core::to_wire;
using core::text::escaped_for_terminal;

core::WireResult<core::ProviderStateLoad> read_state(const core::CanonicalTarget& target) {
    return to_wire(core::read_provider_state(target.path, core::harness_descriptor().provider_state_file_name));
}

// What a change of this target waits for: what stopped part way, and the command line
// that settles it. None when nothing is owed. A journal or a pool that cannot be read is
// itself what is owed; recovery would meet the same, so none is named for it. What another
// run is carrying out right now (it holds the lock) is that run's to finish: it is said so,
// with nothing to settle.
struct Pending {
    std::string what;
    std::string settle;  // empty for another run's operation under way
};

std::optional<Pending> pending_lines(const TargetPool& at, const std::string& target_text) {
    using Kind = core::PendingRecovery::Kind;
    const std::string settle = "settle it with:  " + engine::recover_command_line(target_text);
    const std::string unread = "no change goes on, recovery included, while it stands";
    // What waits in a state directory this account may not search cannot be told; that is
    // what is said, with the way to see it.
    if (auto seen = core::sys::lstat(core::join_path(at.state_dir, core::JOURNAL_FILE_NAME));
        !seen && seen.error().err == EACCES) {
        return Pending{"unknown: this account may not search " + at.state_dir + " (" + seen.error().text() + ")",
                       "run this as its owner, or with sudo, to see what waits there"};
    }
    auto incomplete = core::list_incomplete_slots(at.pool.path);
    if (!incomplete) return Pending{incomplete.error().message, unread};
    for (std::string& slot : *incomplete) slot = core::file_name(slot).value_or(slot);
    auto pending = core::find_pending_recovery(at.state_dir, core::join_path(at.state_dir, core::TRANSACTION_DIR_NAME),
                                               *incomplete);
    if (!pending) return Pending{pending.error().message, unread};
    if (!*pending) return std::nullopt;
    if (auto busy = engine::another_run_changing_target(at.target.path, at.state_dir)) return Pending{*busy, ""};
    const core::PendingRecovery& owed = **pending;
    switch (owed.kind) {
        case Kind::journal:
            return Pending{"operation " + owed.name + " stopped part way; it is journaled as " + owed.phase, settle};
        case Kind::incomplete_slot:
            return Pending{"backup slot " + owed.name + " was left incomplete by a capture that stopped part way",
                           settle};
        case Kind::forward_journal:
        case Kind::transaction_directory: break;
    }
    const std::string what = owed.kind == Kind::forward_journal
                                 ? "forward configuration operation " + owed.name + " was left open"
                                 : "a forward configuration transaction remains at " + owed.name;
    return Pending{what, "apply its plan again to finish it, or with --cancel if it was only prepared:  " +
                             engine::forward_apply_command_line(target_text) + "; if no operation is open any more, " +
                             settle};
}

// The pending lines as one line after a report's own: what waits, and how it is settled.
std::string pending_line(const Pending& pending) {
    return "\n" + escaped_for_terminal(pending.what + (pending.settle.empty() ? "" : "; " + pending.settle)) + "\n";
}

// Whether `reinstall` would lay the recorded setup back: the state names a setup of the
// catalog (one installed from a bundle names none there) and no contribution waits for
// forward recovery. Pending recovery is told apart by the caller.
bool reinstall_lays_it_back(const core::CanonicalTarget& target, const core::ProviderState& state) {
    return state.setup_stable_id && !state.bundle_digest && engine::check_structured_contributions(target);
}

}  // namespace

core::WireResult<TargetPool> backups_pool_dir(const std::string& target_text) {
    VSS_TRY(core::CanonicalTarget target, engine::resolve_terminal_target(target_text, engine::TargetUse::report));
    VSS_TRY_VOID(engine::check_recordable_target(target));
    std::string state_dir = target.state_dir();
    VSS_TRY_VOID(to_wire(core::check_backup_pool_location(state_dir)));
    core::BackupPool pool{core::backup_pool_path(state_dir), core::BACKUP_KEEP_COUNT};
    return TargetPool{std::move(target), std::move(state_dir), std::move(pool)};
}

namespace {

core::WireResult<void> report_status(const TargetPool& at, const protocol::MaintenanceCommand& command,
                                      Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(std::vector<std::string> written, core::load_recorded_written_paths(d, at.target.path, std::nullopt));
    VSS_TRY(engine::TargetMeasurement measured, engine::measure_target(at.target, std::move(written)));
    const std::string& identity = measured.digest;
    output.out("Target   " + escaped_for_terminal(at.target.path) + "\n");
    output.out("Identity " + short_digest(identity) + "\n");
    VSS_TRY(core::ProviderStateLoad load, read_state(at.target));
    const auto pending = pending_lines(at, command.target);
    // The slots are listed here only where the state is absent (they tell whether it was
    // taken away); otherwise at the end, as ever.
    auto list_slots = [&] { return to_wire(core::list_completed_slots(at.pool.path)); };
    std::optional<std::vector<core::CompletedSlot>> slots;
    if (load.is_absent()) {
        VSS_TRY(slots, list_slots());
    }
    if (load.is_absent() && !slots->empty()) {
        // Its backups show that changes were made here: the state file was taken away.
        output.out("Setup    unknown: " + std::string(d.provider_state_file_name) + ", which records what " +
                   std::string(d.program_name) + " applied here, is missing\n");
        output.out("         " + escaped_for_terminal(state_file_missing_text(command.target)) + "\n");
    } else if (load.is_absent()) {
        output.out("Setup    none applied by " + std::string(d.program_name) + "\n");
    } else if (load.is_unsupported()) {
        // Only when the state was replaced between the two reads.
        output.out("Setup    recorded in schema " + std::to_string(load.state_schema()) +
                   ", which this build does not write\n");
        output.out("         reported as found; nothing was migrated\n");
    } else {
        const core::ProviderState& state = load.state();
        if (state.setup_stable_id) {
            output.out("Setup    " + escaped_for_terminal(*state.setup_stable_id) + "\n");
        } else {
            output.out("Setup    none \u2014 the last operation named no setup\n");
        }
        output.out("Applied  operation " + escaped_for_terminal(state.operation_id) + "\n");
        // The drift is of the paths this state records, should it have been replaced since
        // the measurement.
        if (measured.roots != state.written_paths) {
            VSS_TRY(measured, engine::measure_target(at.target, state.written_paths));
        }
        VSS_TRY(std::vector<engine::OwnedDrift> drift, engine::find_owned_drift(at.target, state, measured.observed));
        if (identity == state.target_identity_digest && drift.empty()) {
            output.out("Drift    none\n");
        } else {
            output.out(identity == state.target_identity_digest
                           ? "Drift    not all that was applied is in place\n"
                           : "Drift    the target has changed since it was applied\n");
            for (const std::string& line : engine::owned_drift_lines(drift)) output.out("         " + line + "\n");
            if (pending) {
                output.out("         run `diff` to see where; nothing is changed before what is pending is settled\n");
            } else if (reinstall_lays_it_back(at.target, state)) {
                output.out("         run `diff` to see where, or `reinstall` to put it back\n");
            } else {
                output.out("         run `diff` to see where\n");
            }
        }
    }
    if (pending) {
        output.out("Pending  " + escaped_for_terminal(pending->what) + "\n");
        if (!pending->settle.empty()) output.out("         " + escaped_for_terminal(pending->settle) + "\n");
    }
    if (!slots) {
        VSS_TRY(slots, list_slots());
    }
    output.out("Backups  " + std::to_string(slots->size()) + "\n");
    return {};
}

// The captures an interruption left that recovery could not take away: they take room
// until someone removes them, so each is named with its size.
void print_kept_captures(const std::vector<core::KeptCapture>& kept, Output& output) {
    if (kept.empty()) return;
    output.out("\nIncomplete captures kept: " + std::to_string(kept.size()) +
               " (no restore lays them back; remove one by hand once you no longer need it)\n");
    for (const core::KeptCapture& capture : kept) {
        output.out("  " + escaped_for_terminal(capture.path) + "  " + std::to_string(capture.bytes) + " bytes\n");
    }
}

core::WireResult<void> report_backups(const TargetPool& at, const protocol::MaintenanceCommand& command,
                                      Output& output) {
    VSS_TRY(std::vector<core::CompletedSlot> slots, to_wire(core::list_completed_slots(at.pool.path)));
    VSS_TRY(std::vector<core::KeptCapture> kept, to_wire(core::list_kept_captures(at.pool.path)));
    if (slots.empty()) {
        output.out("No backups. One is captured before every change.\n");
        print_kept_captures(kept, output);
        if (const auto pending = pending_lines(at, command.target)) output.out(pending_line(*pending));
        return {};
    }
    // One listing of the holds serves every slot line.
    const std::vector<core::HeldSlot> held = core::held_slots_among(slots);
    output.out("Backups of " + escaped_for_terminal(at.target.path) + ", newest first:\n\n");
    bool defaulted = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const core::SlotRecord& record = slots[i].record;
        std::string marks;
        // As a restore without --backup chooses: the newest that no refused change left.
        VSS_TRY(bool discarded, to_wire(core::is_discarded_slot(slots[i].directory)));
        if (discarded) {
            marks = "  (left by a refused change; laid back only when named)";
        } else if (!defaulted) {
            marks = "  (restored by default)";
            defaulted = true;
        }
        for (const core::HeldSlot& hold : held) {
            if (hold.name != record.backup_ref) continue;
            marks += "  (held: " + escaped_for_terminal(hold.reason) + ")";
            break;
        }
        output.out("  " + escaped_for_terminal(record.backup_ref) + marks + "\n");
        output.out("      before " + escaped_for_terminal(record.operation) + ", setup " +
                   escaped_for_terminal(record.setup_id.value_or("none")) + "\n");
    }
    print_kept_captures(kept, output);
    if (const auto pending = pending_lines(at, command.target)) {
        output.out(pending_line(*pending));
        output.out(std::string(pending->settle.empty() ? "Once it ends" : "Once it is settled") +
                   ", restore a specific one with:  restore --backup <ref> --target <dir>\n");
        return {};
    }
    output.out("\nRestore a specific one with:  restore --backup <ref> --target <dir>\n");
    return {};
}

std::string_view difference_word(engine::FileDifference::Kind kind) {
    switch (kind) {
        case engine::FileDifference::Kind::changed: return "changed";
        case engine::FileDifference::Kind::added: return "added  ";
        case engine::FileDifference::Kind::deleted: break;
    }
    return "deleted";
}

// The files that differ from what was applied, with how; for a provider state no record of
// what was applied describes (one written before this build kept such a record), only the
// recorded files that are gone.
struct Differences {
    std::vector<engine::FileDifference> files;
    bool recorded = false;  // a record says what was applied
    bool listed = false;    // there is a listing to print
};

core::WireResult<Differences> find_differences(const core::CanonicalTarget& target, const core::ProviderState& state,
                                               const engine::TargetMeasurement& now, bool drifted) {
    VSS_TRY(std::optional<core::AppliedFiles> applied, engine::applied_files_of(target, state.target_identity_digest));
    Differences found;
    found.recorded = applied.has_value();
    if (applied) {
        VSS_TRY(std::vector<std::string> beside, engine::files_beside(target, state.written_paths));
        found.files = engine::differences_from_applied(*applied, state.written_paths, now.observed, beside);
    } else if (drifted) {
        // Without the record, only a recorded path that is gone is known to differ.
        std::set<std::string, std::less<>> standing;
        for (const core::TreeEntry& entry : now.observed.entries) standing.insert(entry.path);
        std::set<std::string, std::less<>> written(state.written_paths.begin(), state.written_paths.end());
        for (const std::string& path : written) {
            if (!standing.contains(path)) found.files.push_back({path, engine::FileDifference::Kind::deleted});
        }
    }
    found.listed = !found.files.empty() || (!found.recorded && drifted);
    return found;
}

void print_differences(const Differences& found, Output& output) {
    if (!found.listed) return;
    output.out("\nFiles that differ from what was applied:\n");
    for (const engine::FileDifference& difference : found.files) {
        output.out("  " + std::string(difference_word(difference.kind)) + "  " + escaped_for_terminal(difference.path) + "\n");
    }
    if (!found.recorded) {
        output.out("  (only files that are gone are named: no record here says what was applied)\n");
    }
}

core::WireResult<void> report_diff(const TargetPool& at, const protocol::MaintenanceCommand& command,
                                      Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(core::ProviderStateLoad before, read_state(at.target));
    std::vector<std::string> roots;
    if (before.is_present()) roots = before.state().written_paths;
    VSS_TRY(engine::TargetMeasurement now, engine::measure_target(at.target, std::move(roots)));
    VSS_TRY(core::ProviderStateLoad load, read_state(at.target));
    // A change that stopped part way is said last whatever the comparison finds: what is
    // recorded may not be what stands once it is settled, and nothing else is changed first.
    const auto pending = pending_lines(at, command.target);
    const auto tell_pending = [&] {
        if (pending) output.out(pending_line(*pending));
        return core::WireResult<void>();
    };
    if (!load.is_present()) {
        output.out("Nothing to compare: " + std::string(d.program_name) + " has applied no setup here.\n");
        return tell_pending();
    }
    const core::ProviderState& state = load.state();
    // The measurement is of the paths the state read first records; a state replaced
    // between the two reads is measured again.
    if (now.roots != state.written_paths) {
        VSS_TRY(now, engine::measure_target(at.target, state.written_paths));
    }
    VSS_TRY(std::vector<engine::OwnedDrift> drift, engine::find_owned_drift(at.target, state, now.observed));
    const std::string setup =
        state.setup_stable_id ? escaped_for_terminal(*state.setup_stable_id) : std::string("the recorded setup");
    const bool changed = now.digest != state.target_identity_digest;
    if (!changed && drift.empty()) {
        // It matches only when nothing differs: a file added beside what was applied is
        // outside the identity, yet is a difference all the same.
        VSS_TRY(Differences found, find_differences(at.target, state, now, false));
        const bool only_added = std::all_of(found.files.begin(), found.files.end(), [](const auto& difference) {
            return difference.kind == engine::FileDifference::Kind::added;
        });
        if (!found.listed) {
            output.out("The target matches the setup recorded in it.\n");
        } else if (only_added) {
            output.out("Files were added beside what " + setup + " put in place; what it put there is unchanged.\n");
        } else {
            output.out("Files differ from what " + setup + " put in place.\n");
        }
        print_differences(found, output);
        return tell_pending();
    }
    if (changed) {
        output.out("The target has changed since " + setup + " was applied.\n");
        output.out("  recorded " + short_digest(state.target_identity_digest) + "\n");
        output.out("  observed " + short_digest(now.digest) + "\n");
    } else {
        output.out("Not all that " + setup + " put in place is there.\n");
    }
    // A target forward configuration wrote keeps no record of the files applied beside its
    // state: what it wrote that is not in place is named from the forward store instead.
    if (engine::records_forward_configuration(state)) {
        if (!drift.empty()) {
            output.out("\nWhat " + setup + " put there that is not in place:\n");
            for (const std::string& line : engine::owned_drift_lines(drift)) output.out("  " + line + "\n");
        }
    } else {
        VSS_TRY(Differences found, find_differences(at.target, state, now, true));
        print_differences(found, output);
    }
    output.out("\nThis provider owns:\n");
    for (std::string_view name : d.managed_names) {
        bool present = core::sys::stat(core::join_path(at.target.path, name)).has_value();
        output.out(std::string("  ") + (present ? "present" : "absent ") + "  " + std::string(name) + "\n");
    }
    // What the user put where the recorded setup has another kind: every change that lays
    // the setup refuses it by name, so it is said here with the way out.
    VSS_TRY(std::vector<engine::EntryOfAnotherKind> in_the_way,
            engine::find_entries_of_another_kind(at.target.path, state.written_paths));
    if (!in_the_way.empty()) {
        output.out("\nIn the way of the recorded setup, to be moved aside first:\n");
        for (const engine::EntryOfAnotherKind& entry : in_the_way) {
            const bool directory = entry.kind == engine::EntryOfAnotherKind::Kind::a_directory;
            output.out("  " + escaped_for_terminal(entry.path) +
                       (directory ? " (a directory, where it has a file)\n" : " (not a directory, where it has one)\n"));
        }
    }
    if (pending) return tell_pending();
    if (reinstall_lays_it_back(at.target, state)) {
        output.out("\n`reinstall` puts the recorded setup back. Everything else is left alone.\n");
    }
    return {};
}

// A report read while another run changes the target may show that run's work half-done.
// Whether one does is asked before the report reads and again after it, and the report
// is held back until then, so that no half-done state goes out without the line that
// says so, and that line comes first.
core::WireResult<void> report_beside_another_run(const TargetPool& at, Output& output,
                                                 const std::function<core::WireResult<void>()>& report) {
    std::optional<std::string> busy = engine::another_run_changing_target(at.target.path, at.state_dir);
    output.begin_capture();
    core::WireResult<void> done = report();
    const std::string text = output.end_capture();
    if (!busy) busy = engine::another_run_changing_target(at.target.path, at.state_dir);
    if (busy) output.out(escaped_for_terminal(*busy) + "\n  what follows was read while it works, so it may be half-done\n\n");
    output.out(text);
    return done;
}

}  // namespace

core::WireResult<void> run_status(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY(TargetPool at, backups_pool_dir(command.target));
    return report_beside_another_run(at, output, [&] { return report_status(at, command, output); });
}

core::WireResult<void> run_backups(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY(TargetPool at, backups_pool_dir(command.target));
    return report_beside_another_run(at, output, [&] { return report_backups(at, command, output); });
}

core::WireResult<void> run_diff(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY(TargetPool at, backups_pool_dir(command.target));
    return report_beside_another_run(at, output, [&] { return report_diff(at, command, output); });
}

}  // namespace vss::cli
