#pragma once
// The procedures of the maintenance commands, one per command word, run by
// execute_maintenance_command. Each prints its report line by line as it goes, so lines
// printed before a failure stay printed.

#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/backup/backup_layout.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "protocol/argv/maintenance_command.hpp"

namespace vss::cli {

core::WireResult<void> run_list(Output& output);
core::WireResult<void> run_status(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_backups(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_diff(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_hold(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_release(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_software(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_rollback(const protocol::MaintenanceCommand& command, Output& output);

// A target as the reports and hold/release see it: resolved, with its state directory and
// backup pool, neither of which is created or looked at here.
struct TargetPool {
    core::CanonicalTarget target;
    std::string state_dir;
    core::BackupPool pool;
};
// The refusal of an unusable target is canonicalize_target's; a state directory or pool
// that is not a plain directory is refused (check_backup_pool_location).
core::WireResult<TargetPool> backups_pool_dir(const std::string& target_text);

// The slot `hold` or `release` acts on: the --backup reference when it has the form of a
// slot name (whether the slot exists is the pool operation's business), otherwise a
// refusal naming the completed slots. The completed slots are listed first, so a broken
// slot record refuses every choice.
core::WireResult<std::string> find_backup_slot(const std::string& pool_dir, const std::optional<std::string>& backup,
                                               std::string_view command_word);
std::string_view default_hold_reason();

// Refuses a prefix text that is not an absolute path, before anything is read.
core::WireResult<void> require_absolute_prefix(const std::string& prefix);

// Refuses a resolved prefix that is there but is no directory ("--prefix P is not a
// directory"), and, when `required`, one that is not there at all ("--prefix P does not
// exist; it holds no installed version of <command>"), provider_unavailable. A status that
// cannot be read is left to what reads the prefix next.
core::WireResult<void> require_prefix_directory(const std::string& prefix, std::string_view command, bool required);

}  // namespace vss::cli
