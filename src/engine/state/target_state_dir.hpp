#pragma once
// A target's state directory and backup pool as an apply, a recovery, planning and status
// find them, and the check that no structured contribution waits for forward recovery.
// Nothing here takes a lock.

#include <optional>
#include <string>
#include <string_view>

#include "core/backup/backup_layout.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/target_lock.hpp"
#include "engine/state/terminal_way_out.hpp"

namespace vss::engine {

// A command's --target text resolved, once, before anything is opened there: every later
// step opens the resolved path, never the text again.
core::WireResult<core::CanonicalTarget> resolve_target(std::string_view target_text);

// The same for a person at the terminal, who is told what to do where nothing is at the
// text: for a change "target {} does not exist; create it first (mkdir -p {}), then run
// this again", for a report (which makes nothing) "target {} does not exist" (invalid_target,
// shown as provider_unavailable). A symbolic link at the text keeps its refusal, followed by
// " to {where it leads}; name that directory instead: --target {that}". Every other refusal
// is resolve_target's.
enum class TargetUse { change, report };
core::WireResult<core::CanonicalTarget> resolve_terminal_target(std::string_view target_text,
                                                                TargetUse use = TargetUse::change);

struct TargetStateDir {
    core::CanonicalTarget target;
    std::string state_dir;
    core::BackupPool pool;
    // The state directory opened once beneath the target's: every state file is reached
    // through it while this record lives.
    core::sys::ConfinedHold state;
    // Run as root in another account's target, what is made there meanwhile is that
    // account's (none otherwise).
    core::sys::HandOver owner;
};

// Makes the resolved target's state directory (mode 0700, also when it was there) and
// backup pool where absent, and holds the state directory open; each failure converted.
// Run as root in another account's target, what the command makes there from here on,
// these included, belongs to that account while the record lives. The target is the one the
// command resolved from its --target text, once: a second resolution of that text while
// the first is held would meet the held directory through the text's "." and "..".
core::WireResult<TargetStateDir> open_target_state_dir(const core::CanonicalTarget& target);

// Takes the target lock in the state directory and checks that the directory at the
// state directory's name is still the one held, the lock file inside it. A lock another
// run holds is refused with "another vesk-setup-system run is changing {target} right now;
// run this again when it ends" (lock_unavailable, shown as provider_unavailable).
core::WireResult<core::TargetLock> lock_target_state_dir(const TargetStateDir& dir);

// A target's state directory, opened as open_target_state_dir opens it, and its lock held.
struct LockedTargetStateDir {
    TargetStateDir dir;
    core::TargetLock lock;
};
core::WireResult<LockedTargetStateDir> open_locked_target_state_dir(const core::CanonicalTarget& target);

// Whether another run is changing the target right now: a process other than this one
// holds the lock in `state_dir`, asked without taking it (lock_held_by_another_process),
// so that neither the holder nor a run about to take the lock is made to fail. The text a
// report or a refusal says then in place of what the operation it meets waits for
// (another_run_changing_text, naming `target_path`); none otherwise. Where the lock cannot
// be looked at, none: what is found is then told as an operation no process holds.
std::optional<std::string> another_run_changing_target(const std::string& target_path, const std::string& state_dir);

// A target whose resolved path no record can hold (the provider state, the journal and the
// answers carry it as UTF-8 text) is refused before anything is made in it, and before any
// report would name it: "target {path, escaped} is not UTF-8, and this program cannot record
// such a name; rename the directories on its path so that it is UTF-8, then run this
// again", invalid_target.
core::WireResult<void> check_recordable_target(const core::CanonicalTarget& target);

struct TargetBackups {
    core::CanonicalTarget target;
    core::BackupPool pool;
};

// Resolves the target text and names its backup pool, creating nothing; a state directory
// or pool that is not a plain directory is refused (check_backup_pool_location).
core::WireResult<TargetBackups> target_backups_path(std::string_view target_text);

// The recovery gate before a plan or an apply: refuses (recovery_required) while a
// journal is published, a forward configuration transaction directory remains, or a
// backup slot of the pool is incomplete, naming the slot by its name. For a person at the
// terminal the text names the command lines that settle it (terminal_way_out.hpp). What
// another run is carrying out right now (it holds the lock) is no recovery's: that is
// refused with another_run_changing_target's text instead (lock_unavailable).
core::WireResult<void> check_recovery_gate(const std::string& state_dir, const core::BackupPool& pool,
                                           const TerminalCaller* terminal = nullptr);

inline constexpr std::string_view STRUCTURED_CONTRIBUTIONS_TEXT =
    "this target has structured contributions that require forward recovery";

// Reads the target's written-fields ledger without following a link (absent passes).
// Refusals: "forward configuration requires the original bound plan and unchanged owned
// state" (stale) for content that is not a ledger; "this target has structured
// contributions that require forward recovery" (unsupported_operation) when a recorded
// path is not a JSON file name, for a person at the terminal followed by the command
// lines of the forward removal that withdraws them; where that removal would be refused
// because the provider state file is gone, the terminal is told its refusal and way out
// instead (require_provider_state_beside_keys).
core::WireResult<void> check_structured_contributions(const core::CanonicalTarget& target,
                                                      const TerminalCaller* terminal = nullptr);

}  // namespace vss::engine
