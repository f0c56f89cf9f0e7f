/*
 * Takes a target from its command-line text to an opened and locked state directory, and holds the
 * checks that stop a plan or an apply while earlier work is unsettled. The order is resolve, open,
 * then lock: opening makes the directories the lock file needs, and locking compares the directory
 * it locked with the one opened before. The gate checks take no lock themselves. Given a terminal
 * caller, they word their refusals with the commands to run next; without one, they use the plain
 * text.
 */
#include "engine/forward/contribution_value.hpp"
#include "engine/state/target_state_dir.hpp"

#include <sys/stat.h>

#include "core/backup/backup_pool.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/another_run.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/path.hpp"
#include "core/state/recovery_gate.hpp"
#include "core/sys/sys.hpp"
#include "core/json/utf8.hpp"
#include "core/text/shell_word.hpp"
#include "core/text/terminal_text.hpp"
#include "engine/forward/managed_writes.hpp"
#include "engine/forward/recorded_ownership.hpp"
#include "engine/forward/written_fields.hpp"
#include "protocol/plan/plan_expiry.hpp"

namespace vss::engine {

using core::to_wire;

core::WireResult<void> check_recordable_target(const core::CanonicalTarget& target) {
    // The path is escaped in the refusal because its raw bytes are exactly what cannot be carried
    // as UTF-8 text.
    if (core::json::is_valid_utf8(target.path)) return {};
    return to_wire(core::Result<void>(
        core::fail(core::ProviderErrorKind::invalid_target,
                   "target " + core::text::escaped_for_terminal(target.path) +
                       " is not UTF-8, and this program cannot record such a name; rename the directories on its "
                       "path so that it is UTF-8, then run this again")));
}

core::WireResult<core::CanonicalTarget> resolve_target(std::string_view target_text) {
    return to_wire(core::canonicalize_target(target_text, core::harness_descriptor().state_dir_name));
}

core::WireResult<core::CanonicalTarget> resolve_terminal_target(std::string_view target_text, TargetUse use) {
    auto target = resolve_target(target_text);
    // Only a refused absolute path is looked at further. Relative text would be taken by lstat
    // from the working directory, so it keeps the refusal it already has, as empty text does.
    if (target || target.error().is_declaration() || target_text.empty() || target_text.front() != '/') return target;
    const std::string text(target_text);
    auto st = core::sys::lstat(text);
    // A link is refused, never followed; where it leads is the directory to name instead.
    if (st && S_ISLNK(st->st_mode)) {
        // Fails for a link that leads nowhere or in a circle. There is then no directory to
        // suggest, and the first refusal stands.
        auto leads_to = core::sys::realpath(text);
        if (!leads_to) return target;
        return core::refuse(target.error().code(), target.error().detail() + " to " + *leads_to +
                                                       "; name that directory instead: --target " +
                                                       core::shell_word(*leads_to));
    }
    // Only a name with nothing at it (missing parents are made by the same mkdir -p); a
    // file on the way, or a status that cannot be read, keeps the refusal it has.
    if (st || st.error().err != ENOENT) return target;
    // A report gives no advice to create the directory, since an empty target made only for it
    // would have nothing to report.
    if (use == TargetUse::report) {
        return core::refuse(core::ProviderErrorCode::provider_unavailable, "target " + text + " does not exist");
    }
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        "target " + text + " does not exist; create it first (mkdir -p " + core::shell_word(text) +
                            "), then run this again");
}

core::WireResult<TargetStateDir> open_target_state_dir(const core::CanonicalTarget& target) {
    VSS_TRY_VOID(check_recordable_target(target));
    // Taken before the directories are made, so that they too fall to the target's owner. It is
    // then moved into the result, which keeps it in force for as long as the caller holds the
    // record.
    VSS_TRY(core::sys::HandOver owner, to_wire(core::hand_over_to_target_owner(target)));
    VSS_TRY(std::string state_dir, to_wire(core::ensure_plain_directory(target.path, target.state_dir_name)));
    // Can only follow ensure_plain_directory, which makes the directory that is held here.
    VSS_TRY(core::sys::ConfinedHold state, to_wire(core::hold_state_directory(target)));
    VSS_TRY(core::BackupPool pool, to_wire(core::open_backup_pool(state_dir)));
    return TargetStateDir{target, std::move(state_dir), std::move(pool), std::move(state), std::move(owner)};
}

core::WireResult<core::TargetLock> lock_target_state_dir(const TargetStateDir& dir) {
    VSS_TRY(core::TargetLock lock,
            to_wire(core::acquire_target_lock(dir.state_dir, core::ChangingPlace{dir.target.path})));
    // The lock was reached through the directory's path, while `dir.state` was held earlier. If
    // the directory at that name had been replaced in between, this run would hold a lock in one
    // directory and work in another, so the lock's device and inode are checked against the held
    // one.
    VSS_TRY_VOID(to_wire(core::verify_state_directory(dir.target, dir.state, lock.device(), lock.inode())));
    return lock;
}

core::WireResult<LockedTargetStateDir> open_locked_target_state_dir(const core::CanonicalTarget& target) {
    VSS_TRY(TargetStateDir dir, open_target_state_dir(target));
    VSS_TRY(core::TargetLock lock, lock_target_state_dir(dir));
    // The lock is the later member and so is destroyed first, while the state directory is still
    // held.
    return LockedTargetStateDir{std::move(dir), std::move(lock)};
}

std::optional<std::string> another_run_changing_target(const std::string& target_path, const std::string& state_dir) {
    auto held = core::lock_held_by_another_process(state_dir);
    // A failed look and a free lock both give none, so a caller cannot tell them apart from the
    // result.
    if (!held || !*held) return std::nullopt;
    return core::another_run_changing_text(target_path, core::lock_holder(state_dir));
}

core::WireResult<TargetBackups> target_backups_path(std::string_view target_text) {
    VSS_TRY(core::CanonicalTarget target, resolve_target(target_text));
    VSS_TRY_VOID(check_recordable_target(target));
    VSS_TRY_VOID(to_wire(core::check_backup_pool_location(target.state_dir())));
    // The pool is put together by hand from its path and keep count, because open_backup_pool
    // would create the directory.
    core::BackupPool pool{core::backup_pool_path(target.state_dir()), core::BACKUP_KEEP_COUNT};
    return TargetBackups{std::move(target), std::move(pool)};
}

core::WireResult<void> check_recovery_gate(const std::string& state_dir, const core::BackupPool& pool,
                                           const TerminalCaller* terminal) {
    VSS_TRY(std::vector<std::string> incomplete, to_wire(core::list_incomplete_slots(pool.path)));
    // Shortened before the search below, so that the refusal names a slot and not its full path. A
    // path without a file name stays whole.
    for (std::string& slot : incomplete) slot = core::file_name(slot).value_or(slot);
    const std::string transaction = core::join_path(state_dir, core::TRANSACTION_DIR_NAME);
    VSS_TRY(std::optional<core::PendingRecovery> pending,
            to_wire(core::find_pending_recovery(state_dir, transaction, incomplete)));
    if (!pending) return {};
    // Only the state directory is passed in, so the target is taken as its parent:
    // "/srv/app/state" gives "/srv/app".
    const std::string target = core::parent_path(state_dir).value_or(state_dir);
    // Asked only once something pending was found. A change in progress leaves the same traces as
    // an interrupted one, and the held lock is what tells them apart; without this test a user
    // would be sent to recover a run that is still working.
    if (auto busy = another_run_changing_target(target, state_dir)) {
        return std::unexpected(
            core::refusal_from_provider_error(core::make_error(core::ProviderErrorKind::lock_unavailable, *busy)));
    }
    return core::refuse(core::ProviderErrorCode::recovery_required,
                        terminal ? terminal_pending_recovery_text(*pending, terminal->target_text)
                                 : core::pending_recovery_text(*pending));
}

core::WireResult<void> check_structured_contributions(const core::CanonicalTarget& target,
                                                      const TerminalCaller* terminal) {
    // The read is capped at MAX_WRITTEN_FIELDS_BYTES and confined beneath the target, and a
    // failure is returned as a refusal, not taken for an absent ledger.
    VSS_TRY(auto file, to_wire(core::read_file_beneath(target.path, written_fields_path(target.path), MAX_WRITTEN_FIELDS_BYTES)));
    if (!file) return {};
    auto ledger = parse_written_fields(file->content);
    if (!ledger) {
        return binding_refusal();
    }
    // JSON paths are passed over and the first other path decides: a ledger of a.json and b.toml
    // is refused because of b.toml, one of a.json alone is accepted.
    for (const auto& [path, names] : *ledger) {
        if (!is_json_path(path)) {
            if (!terminal) {
                return core::refuse(core::ProviderErrorCode::unsupported_operation,
                                    std::string(STRUCTURED_CONTRIBUTIONS_TEXT));
            }
            // A forward removal is refused too while the provider state file is gone: only
            // its own way out is named then.
            const core::HarnessDescriptor& descriptor = core::harness_descriptor();
            // Loaded only on this branch, since only the terminal text offers a removal command
            // whose success depends on the provider state.
            VSS_TRY(core::ProviderStateLoad state,
                    to_wire(core::read_provider_state(target.path, descriptor.provider_state_file_name)));
            VSS_TRY_VOID(require_provider_state_beside_keys(descriptor, target, state));
            // A day ahead, so that the line stays good for as long as it is likely read.
            constexpr std::int64_t DAY_MILLIS = 86'400'000;
            // The day is 24 × 60 × 60 × 1000 = 86,400,000 milliseconds, the unit of the clock
            // value it is added to.
            const std::string expires = protocol::plan_expiry_timestamp(core::sys::now_unix_millis() + DAY_MILLIS);
            return core::refuse(core::ProviderErrorCode::unsupported_operation,
                                terminal_structured_contributions_text(terminal->target_text,
                                                                       terminal->operation_id, expires));
        }
    }
    // Reached with an empty ledger or one whose paths are all JSON files.
    return {};
}

}  // namespace vss::engine
