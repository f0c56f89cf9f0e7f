#pragma once
// The maintenance commands that change what is set up in a target: install, select and
// reinstall put a catalog setup in place; restore, remove and adopt act on what is there.
// Each builds one operation for the setup engine's maintenance driver, which plans,
// backs up and applies it under the target lock, and prints its report afterwards. A
// refusal before the driver runs leaves the target untouched; lines printed before a
// refusal stay printed.

#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "engine/apply/maintenance_driver.hpp"
#include "protocol/argv/maintenance_command.hpp"
#include "protocol/plan/operation_kind.hpp"

namespace vss::cli {

// Finds the setup `setup_id` in the catalog (matched byte for byte), applies its home
// tree through the driver with `operation` (install, or replace), and prints "Applied
// setup {} to {}." with the target text as given, the backup reference and the new target
// identity. `resolved` is the target when the caller has resolved the text already;
// otherwise the text is resolved once the setup's files are listed. Refusals: "{} is not
// a setup; this build ships {}" (the listed ids joined with ", "), or "...; this build
// ships no catalog" when nothing is listed (provider_unavailable); the target's, the
// catalog's, the setup tree's and the driver's, unchanged. `decided_on` is what the caller
// read of the target to choose the setup (the driver refuses as stale where it changed).
core::WireResult<void> install_catalog_setup(const std::string& target_text,
                                             std::optional<core::CanonicalTarget> resolved, const std::string& setup_id,
                                             protocol::OperationKind operation, Output& output,
                                             const engine::DecidedOn& decided_on = {});

// What a missing provider state file means, said by `status` and `remove` where backups
// show that changes were made, with the way out that takes the files away: "without it
// nothing here is known to be vesk-setup-system's, so `remove` removes nothing; to take
// away what a setup put here, install it again (which records its files), then remove it:
// install <id> --target T, then remove --target T".
std::string state_file_missing_text(const std::string& target_text);

// The lines a change's report ends with: each slot the pool no longer keeps ("  {slot}
// (before {operation}) is no longer kept"), then the files of the user's the change
// replaced or removed, with the restore line of the slot that keeps them and, since that
// slot is held for them, the release line that lets it go.
void print_change_notes(const engine::ChangeNotes& notes, const std::string& backup_ref,
                        const std::string& target_text, Output& output);

core::WireResult<void> run_install(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_select(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_reinstall(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_restore(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_remove(const protocol::MaintenanceCommand& command, Output& output);
core::WireResult<void> run_adopt(const protocol::MaintenanceCommand& command, Output& output);

}  // namespace vss::cli
