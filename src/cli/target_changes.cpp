// `restore`, `remove` and `adopt`: changes to what a target holds that bring no setup of
// their own.

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "cli/legacy_stamp.hpp"
#include "cli/maintenance_changes.hpp"
#include "cli/report_text.hpp"
#include "core/backup/backup_pool.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/digest/sha256.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/path.hpp"
#include "core/state/provider_state.hpp"
#include "core/state/state_file.hpp"
#include "core/sys/sys.hpp"
#include "core/text/terminal_text.hpp"
#include "core/text/shell_word.hpp"
#include "engine/apply/maintenance_driver.hpp"
#include "engine/state/target_state_dir.hpp"
#include "protocol/bundle/quoted_text.hpp"

namespace vss::cli {

namespace {

using core::to_wire;
using core::text::escaped_for_terminal;
using core::text::shell_word_for_terminal;
using protocol::OperationKind;

// The result is a bare std::unexpected, so the same call can be returned from functions whose
// success types differ: run_adopt returns void, its `as_read` check an optional path.
std::unexpected<core::WireRefusal> unavailable(std::string detail) {
    return core::refuse(core::ProviderErrorCode::provider_unavailable, std::move(detail));
}

// "intact", "changed" or "missing": the claimed file against the digest the stamp recorded.
core::WireResult<std::string_view> claimed_file_state(const std::string& path, const std::string& recorded) {
    // Any failure of stat counts as "missing", not just absence, and so does something at the path
    // that is not a regular file, such as a directory.
    auto st = core::sys::stat(path);
    if (!st || !S_ISREG(st->st_mode)) return std::string_view("missing");
    // A regular file that cannot be hashed has no state: the error goes to the caller and ends the
    // whole listing.
    VSS_TRY(std::string digest, to_wire(core::hash_file_sha256(path)));
    // The stamp records the bare digits while the computed digest carries its algorithm, so a
    // recorded ab12… is compared as sha256:ab12….
    return std::string_view(digest == "sha256:" + recorded ? "intact" : "changed");
}

using ClaimedStates = std::vector<std::pair<std::string_view, std::string_view>>;

// The state of each path the stamp claims, in its order, with the path.
core::WireResult<ClaimedStates> claimed_file_states(const core::CanonicalTarget& target, const Predecessor& stamp) {
    // The pairs hold views: the states point at string literals, the paths into `stamp`, so the
    // stamp must outlive the returned list. There is one pair per claim, in the stamp's order,
    // which lets run_adopt compare two such lists index by index.
    ClaimedStates states;
    for (const auto& [path, digest] : stamp.managed_files) {
        VSS_TRY(std::string_view state, claimed_file_state(core::join_path(target.path, path), digest));
        states.emplace_back(state, path);
    }
    return states;
}

// The word padded with spaces to eight characters.
std::string padded(std::string_view word) {
    std::string text(word);
    // "intact" gains two spaces and "missing" one, so the paths printed after them line up; a word
    // of eight or more characters is left as it is, never cut.
    if (text.size() < 8) text.resize(8, ' ');
    return text;
}

}  // namespace

// The target is quoted as a shell word so that the two commands in the text can be pasted. Nothing
// is escaped for the terminal here; run_remove does that to the whole text when it prints it.
std::string state_file_missing_text(const std::string& target_text) {
    const std::string target = core::shell_word(target_text);
    return "without it nothing here is known to be " + std::string(core::PROGRAM_NAME) +
           "'s, so `remove` removes nothing; to take away what a setup put here, install it again (which records "
           "its files), then remove it:  install <id> --target " + target + ", then remove --target " + target;
}

// Called once the change has succeeded. The sentence given to change_made is just stored, and
// reaches standard error through tell_lost_report if standard output failed. It is stored ahead of
// the early return below, so a change that touched none of the user's files is covered too.
void print_change_notes(const engine::ChangeNotes& notes, const std::string& backup_ref,
                        const std::string& target_text, Output& output) {
    // Every change that captured a slot ends here; should its report be lost, the slot is
    // still named on standard error.
    output.change_made("the change to " + target_text + " was made; the state before it is kept in " + backup_ref);
    for (const core::PrunedSlot& slot : notes.dropped) {
        output.out("  " + escaped_for_terminal(slot.name) + " (before " + escaped_for_terminal(slot.operation) +
                   ") is no longer kept\n");
    }
    if (notes.users_files.empty()) return;
    output.out("  replaced or removed bytes of yours, kept in " + escaped_for_terminal(backup_ref) + ":\n");
    for (const std::string& path : notes.users_files) output.out("    " + escaped_for_terminal(path) + "\n");
    // The slot is named outright because a plain `restore` takes the most recent backup, which may
    // be another one by the time the user runs this.
    output.out("  get them back with:  restore --backup " + shell_word_for_terminal(backup_ref) + " --target " +
               shell_word_for_terminal(target_text) + "\n");
    // The slot is held from its capture, so retention never takes the only copy of them.
    output.out("  " + escaped_for_terminal(backup_ref) + " is held as the only copy of them, past the pool's bound; let it go with:  " +
               "release --backup " + shell_word_for_terminal(backup_ref) + " --target " + shell_word_for_terminal(target_text) + "\n");
}

core::WireResult<void> run_restore(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY(core::CanonicalTarget target, engine::resolve_terminal_target(command.target));
    engine::ChangeNotes notes;
    // The driver reports through two channels: `result` carries the reference of the slot captured
    // now, `notes` says which slot was restored from and whether anything changed.
    VSS_TRY(core::json::Value result, engine::run_maintenance_operation(target, OperationKind::restore,
                                                                        engine::restore_action(command.backup), {},
                                                                        command.target, {}, &notes));
    // This path skips print_change_notes, so no change is announced and no slot is named as
    // holding an earlier state.
    if (notes.unchanged) {
        output.out("Nothing to restore: " + escaped_for_terminal(command.target) + " already holds what " +
                   escaped_for_terminal(notes.restored_from.value_or("that backup")) + " would lay back.\n");
        return {};
    }
    // Without --backup the command does not know which slot was chosen, so the name has to come
    // from the notes.
    if (command.backup) {
        output.out("Restored " + escaped_for_terminal(*command.backup) + " into " + escaped_for_terminal(command.target) +
                   ".\n");
    } else {
        output.out("Restored the most recent backup, " + escaped_for_terminal(notes.restored_from.value_or("(none)")) +
                   ", into " + escaped_for_terminal(command.target) + ".\n");
    }
    // Two slots are in play: the one restored from, named above, and this one, which holds what
    // the target had just before and can undo the restore.
    output.out("  state before this restore captured as " + escaped_for_terminal(backup_ref_text(result)) + "\n");
    print_change_notes(notes, backup_ref_text(result), command.target, output);
    return {};
}

core::WireResult<void> run_remove(const protocol::MaintenanceCommand& command, Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(core::CanonicalTarget target, engine::resolve_terminal_target(command.target));
    VSS_TRY(core::ProviderStateLoad load, to_wire(core::read_provider_state(target.path, d.provider_state_file_name)));
    const std::string program(d.program_name);
    // A state of an older schema goes on to the driver, which refuses it saying why: it
    // does not record what was written, so there is nothing to remove file by file.
    if (load.is_absent()) {
        // With no state file, the pool tells two cases apart: a completed slot shows that this
        // target was changed before, so the record has gone missing; an empty pool means no setup
        // was applied. Both end in success with nothing changed, but a pool that cannot be listed
        // refuses the command.
        const std::string pool = core::backup_pool_path(target.state_dir());
        VSS_TRY(std::vector<core::CompletedSlot> slots, to_wire(core::list_completed_slots(pool)));
        if (!slots.empty()) {
            output.out("Nothing to remove: " + std::string(d.provider_state_file_name) + ", which records what " +
                       program + " wrote at " + escaped_for_terminal(command.target) + ", is missing.\n");
            output.out("  " + escaped_for_terminal(state_file_missing_text(command.target)) + "\n");
            return {};
        }
        output.out("Nothing to remove: " + program + " has applied no setup at " + escaped_for_terminal(command.target) +
                   ", and none of what it declares is here.\n");
        return {};
    }
    // The state was loaded above, before the operation starts, so the driver is also given
    // recorded_state_is_there to ask again whether it still exists.
    engine::ChangeNotes notes;
    // Removed only while there is still a state to remove.
    VSS_TRY(core::json::Value result, engine::run_maintenance_operation(target, OperationKind::remove,
                                                                        engine::remove_leaving_no_bytes_action(), {},
                                                                        command.target,
                                                                        engine::recorded_state_is_there(target),
                                                                        &notes));
    // A state is recorded here but names no written file, unlike the absent state handled above,
    // so the message speaks of the record and not of a missing setup.
    if (notes.unchanged) {
        output.out("Nothing to remove: " + program + " recorded writing no file at " + escaped_for_terminal(command.target) +
                   ".\n");
        return {};
    }
    output.out("Removed the files " + program + " recorded writing from " + escaped_for_terminal(command.target) + ".\n");
    output.out("  " + std::string(engine::RECORDED_FILES_ONLY) + "\n");
    output.out("  previous state captured as " + backup_ref_text(result) + "\n");
    // No --backup is needed in this hint: the slot just captured is the most recent one, and that
    // is what a plain `restore` takes.
    output.out("  restore it with:  restore --target " + shell_word_for_terminal(command.target) + "\n");
    print_change_notes(notes, backup_ref_text(result), command.target, output);
    return {};
}

// Works in three stages: the stamp is read and checked, with the refusals for its form, schema and
// ownership coming before any output; then the state of each claimed file is told; then the driver
// makes the change, provided `as_read` still finds what was told. Lines already printed stay
// printed if the driver refuses.
core::WireResult<void> run_adopt(const protocol::MaintenanceCommand& command, Output& output) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    const std::string program(d.program_name);
    const std::string stamp_name(d.legacy_stamp_file_name);
    VSS_TRY(core::CanonicalTarget target, engine::resolve_terminal_target(command.target));
    const std::string stamp_path = core::join_path(target.path, stamp_name);

    auto st = core::sys::stat(stamp_path);
    if (!st || !S_ISREG(st->st_mode)) {
        return unavailable(target.path + " holds no " + stamp_name + "; there is nothing to adopt");
    }
    // The raw bytes are kept beside the parsed stamp because `as_read` compares the file with them
    // again just before the change.
    auto bytes = core::read_state_file(stamp_path);
    if (!bytes) return unavailable(stamp_path + " cannot be read: " + bytes.error().text);
    auto parsed = parse_predecessor(*bytes);
    if (!parsed) return unavailable(stamp_path + " is not a stamp this build understands: " + parsed.error());
    const Predecessor& stamp = *parsed;
    // Tested before any claim is looked at, since the claims of another schema may not mean what
    // this code takes them to mean.
    if (stamp.schema_version != PREDECESSOR_SCHEMA) {
        return unavailable(stamp_path + " is schema " + std::to_string(stamp.schema_version) + ", and this build reads " +
                           std::to_string(PREDECESSOR_SCHEMA) +
                           "; adopting a record it cannot read would be claiming files it did not check");
    }
    // All unowned paths are gathered first, so one refusal names every one of them; a single such
    // path is enough to refuse the whole stamp.
    std::vector<std::string> unowned;
    for (const auto& [path, digest] : stamp.managed_files) {
        if (!is_owned_claim(path)) unowned.push_back(path);
    }
    if (!unowned.empty()) {
        return unavailable(stamp_path + " claims " + join_list(unowned) + ", which " + program +
                           " does not own; adopting it would record ownership of files no              later operation "
                           "of this provider would write, restore or remove");
    }

    // A different recorded target is told but not refused. The claimed paths are joined to
    // `target.path`, so the stamp's own target has no part in what is checked.
    if (stamp.canonical_target != target.path) {
        output.out("This stamp was written for " + escaped_for_terminal(stamp.canonical_target) + ", and is being adopted at " +
                   escaped_for_terminal(target.path) + ".\n");
        output.out("  every path it claims is checked against this target, not that one\n");
    }
    VSS_TRY(const ClaimedStates states, claimed_file_states(target, stamp));
    // "changed" and "missing" both count: with one file intact, one changed and one missing, the
    // report says 2 of 3.
    const std::size_t not_intact = static_cast<std::size_t>(
        std::count_if(states.begin(), states.end(), [](const auto& claimed) { return claimed.first != "intact"; }));
    output.out(escaped_for_terminal(stamp.product_name) + " wrote " + stamp_name + " for setup " +
               escaped_for_terminal(protocol::quoted_form(stamp.setup_id)) + ", build " +
               escaped_for_terminal(stamp.build_version) + ".\n");
    for (const auto& [state, path] : states) output.out("  " + padded(state) + " " + escaped_for_terminal(path) + "\n");
    if (not_intact > 0) {
        output.out("  " + std::to_string(not_intact) + " of " + std::to_string(states.size()) +
                   " are not what the stamp recorded; they are adopted as they are, and              the backup below "
                   "holds them\n");
    }

    engine::Applied applied;
    applied.setup_id = stamp.setup_id;
    // These are copies of the paths, because the list is moved into the action while `states` and
    // `as_read` still refer to the strings inside `stamp`.
    std::vector<std::string> claimed;
    for (const auto& [path, digest] : stamp.managed_files) claimed.push_back(path);
    // Adopted only while the stamp, and each file it claims, is as read and told here.
    const engine::DecidedOn as_read = [&]() -> core::WireResult<std::optional<std::string>> {
        // The answer has three forms: a refusal when something cannot be read, the path that no
        // longer matches, or nullopt when all is as it was told.
        auto again = core::read_state_file(stamp_path);
        // An absent stamp is let through here, to be answered below as a path that no longer
        // matches; other read errors are refusals.
        if (!again && again.error().reason != core::StateFileError::Reason::absent) {
            return unavailable(stamp_path + " cannot be read: " + again.error().text);
        }
        // Equal bytes mean an equal list of claims, so the stamp parsed earlier can be used again
        // below without parsing anew.
        if (!again || *again != *bytes) return stamp_path;
        VSS_TRY(const ClaimedStates now, claimed_file_states(target, stamp));
        // Both lists were built from the same `stamp.managed_files`, so they have the same length
        // and index i stands for the same path in each. A file told as intact and now missing
        // makes the pairs differ, and its path is returned.
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (now[i] != states[i]) return core::join_path(target.path, states[i].second);
        }
        return std::nullopt;
    };
    engine::ChangeNotes notes;
    // Adoption goes through the driver as an install whose action takes over claimed files.
    // `as_read` captures this function's locals by reference, so it may be called only while this
    // call is running.
    VSS_TRY(core::json::Value result,
            engine::run_maintenance_operation(target, OperationKind::install,
                                              engine::adopt_action(stamp_path, std::move(claimed)), applied,
                                              command.target, as_read, &notes));
    output.out("\n");
    output.out(program + " now owns " + escaped_for_terminal(target.path) + ".\n");
    output.out("  previous state captured as " + backup_ref_text(result) + "\n");
    output.out("  the old stamp is kept at " + std::string(d.state_dir_name) + "/adopted/" + stamp_name + "\n");
    print_change_notes(notes, backup_ref_text(result), command.target, output);
    return {};
}

}  // namespace vss::cli
