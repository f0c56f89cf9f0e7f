// `hold` and `release`: pin a completed backup slot against retention, or unpin it. No
// plan; nothing but the slot's HELD file is touched, under the target's lock, which every
// capture (and so every prune) and every restore's own hold of its slot are made under
// too: a hold is never answered for a slot a prune then takes, nor lost to a restore's
// release of its own.

#include "cli/maintenance_reports.hpp"
#include "cli/report_text.hpp"
#include "core/backup/backup_pool.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/another_run.hpp"
#include "core/fs/target_lock.hpp"
#include "core/sys/sys.hpp"
#include "core/text/terminal_text.hpp"
#include "core/state/slot_name.hpp"

namespace vss::cli {

namespace {

using core::to_wire;
using core::text::escaped_for_terminal;
using core::text::shell_word_for_terminal;

std::unexpected<core::WireRefusal> refuse_choice(std::string detail) {
    return core::refuse(core::ProviderErrorCode::provider_unavailable, std::move(detail));
}

// The target's lock while the pool is read and its HELD file changed; none where the target
// has no state directory, and so no slot to hold or release. Another run's hold is refused
// with "another vesk-setup-system run is changing {target} right now; run this again when it
// ends". A lock file it makes is the target owner's (taken after the hand-over).
core::WireResult<std::optional<core::TargetLock>> lock_pool(const TargetPool& at) {
    auto st = core::sys::lstat(at.state_dir);
    if (!st) {
        if (st.error().absent()) return std::optional<core::TargetLock>();
        return std::unexpected(core::refusal_from_provider_error(core::system_failure(
            core::ProviderErrorKind::state_unavailable, "cannot read " + at.state_dir, st.error())));
    }
    VSS_TRY(core::TargetLock lock,
            to_wire(core::acquire_target_lock(at.state_dir, core::ChangingPlace{at.target.path})));
    return std::optional<core::TargetLock>(std::move(lock));
}

}  // namespace

std::string_view default_hold_reason() { return "no reason recorded"; }

core::WireResult<std::string> find_backup_slot(const std::string& pool_dir, const std::optional<std::string>& backup,
                                               std::string_view command_word) {
    VSS_TRY(std::vector<core::CompletedSlot> slots, to_wire(core::list_completed_slots(pool_dir)));
    if (backup) {
        if (auto valid = core::validate_slot_name(*backup); !valid) {
            return refuse_choice(*backup + " is not a backup reference: " + valid.error().display());
        }
        return *backup;
    }
    const std::string word(command_word);
    if (slots.empty()) return refuse_choice(word + " requires --backup <ref>, and this target has no backups");
    std::vector<std::string> names;
    for (const core::CompletedSlot& slot : slots) names.push_back(slot.record.backup_ref);
    return refuse_choice(word + " requires --backup <ref>; this target holds " + join_list(names));
}

core::WireResult<void> run_hold(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY(TargetPool at, backups_pool_dir(command.target));
    // Run as root in another account's target, the hold marker (and a lock file made) is
    // that account's.
    VSS_TRY(core::sys::HandOver owner, to_wire(core::hand_over_to_target_owner(at.target)));
    VSS_TRY(std::optional<core::TargetLock> lock, lock_pool(at));
    VSS_TRY(std::string name, find_backup_slot(at.pool.path, command.backup, "hold"));
    const std::string reason = command.reason.value_or(std::string(default_hold_reason()));
    VSS_TRY(bool placed, to_wire(core::hold_backup_slot(at.pool.path, name, reason)));
    if (placed) {
        output.out(escaped_for_terminal(name) + " is held (" + escaped_for_terminal(reason) + "). Retention will not reclaim it until it is released.\n");
    } else {
        VSS_TRY(std::optional<std::string> recorded, to_wire(core::find_hold_reason(at.pool.path, name)));
        output.out(escaped_for_terminal(name) + " was already held (" +
                   escaped_for_terminal(recorded.value_or(std::string(default_hold_reason()))) + ").\n");
    }
    output.out("  release it with:  release --backup " + shell_word_for_terminal(name) + " --target " +
               shell_word_for_terminal(at.target.path) + "\n");
    return {};
}

core::WireResult<void> run_release(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY(TargetPool at, backups_pool_dir(command.target));
    VSS_TRY(core::sys::HandOver owner, to_wire(core::hand_over_to_target_owner(at.target)));
    VSS_TRY(std::optional<core::TargetLock> lock, lock_pool(at));
    VSS_TRY(std::string name, find_backup_slot(at.pool.path, command.backup, "release"));
    VSS_TRY(bool removed, to_wire(core::release_backup_slot(at.pool.path, name)));
    if (removed) {
        output.out(escaped_for_terminal(name) + " is released and will be reclaimed like any other slot.\n");
    } else {
        output.out(escaped_for_terminal(name) + " was not held; nothing to release.\n");
    }
    return {};
}

}  // namespace vss::cli
