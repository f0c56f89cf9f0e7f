// `rollback --to <version> --prefix <dir>`: points the prefix's exposed command back at an
// installed version, under the prefix's metadata lock: every check, the switch record,
// the switch, and the report. A switch record left by an interrupted rollback is completed
// by a rollback to the same version and refuses any other.

#include <algorithm>

#include "cli/maintenance_reports.hpp"
#include "cli/report_text.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/record_reader.hpp"
#include "core/software/copied_prefix.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_holder.hpp"
#include "core/software/prefix_resolution.hpp"
#include "core/software/prefix_listing.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/receipt.hpp"
#include "core/software/recorded_exposure.hpp"
#include "core/software/rollback.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/text/shell_word.hpp"
#include "core/text/terminal_text.hpp"

namespace vss::cli {

namespace {

namespace sw = core::software;

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

core::WireRefusal not_installed(std::string detail) {
    return core::refusal_from_provider_error(core::make_error(core::ProviderErrorKind::invalid_target, std::move(detail),
                                                              std::nullopt));
}

// The switch record an interrupted rollback left for the command, if any. A record that
// does not decode is the inconsistency error: nothing here may guess what it meant.
core::Result<std::optional<sw::SoftwareSwitchRecord>> recorded_switch(const std::string& prefix,
                                                                      std::string_view command) {
    using Answer = std::optional<sw::SoftwareSwitchRecord>;
    VSS_TRY(std::optional<core::sys::UniqueFd> opened, sw::open_prefix_for_check(prefix));
    if (!opened) return Answer();
    const sw::SoftwareRecordKey key{sw::SoftwareRecordKind::switch_record, std::string(command), ""};
    VSS_TRY(std::optional<std::string> payload, sw::fetch_software_record(opened->get(), key));
    if (!payload) return Answer();
    auto record = core::json::decode_record_text<sw::SoftwareSwitchRecord>(*payload);
    if (!record || record->command != command) return sw::software_inconsistency_into();
    return Answer(std::move(*record));
}

// Nothing may be pending but, for a rollback being completed, its own switch record.
core::Result<void> refuse_pending_work(const std::string& prefix, std::string_view command,
                                       const std::optional<sw::SoftwareSwitchRecord>& interrupted) {
    if (!interrupted) return sw::refuse_pending_software_operation(command, prefix, std::nullopt);
    VSS_TRY(core::sys::UniqueFd opened, sw::open_prefix_directory(prefix));
    return sw::check_active_operation(opened.get(), std::nullopt);
}

// A check of what the rollback starts from or goes to that found the prefix inconsistent:
// where a path of the target version or of the exposure differs from the records, the
// refusal names it and the way out.
core::WireRefusal naming_what_differs(core::ProviderError error, const std::string& prefix, int prefix_fd,
                                      std::string_view command, const std::string& version) {
    if (error.kind == core::ProviderErrorKind::recovery_required) {
        auto differs = sw::first_recorded_difference(prefix, prefix_fd, command, version);
        if (differs && *differs) error = sw::differing_rollback_error(prefix, **differs, version);
    }
    return core::refusal_from_provider_error(std::move(error));
}

// What the report names: the exposed command, and the version it ran before.
struct RolledBack {
    std::string command_path;
    std::optional<std::string> before;
};

core::WireResult<RolledBack> roll_back_under_lock(const sw::PrefixMetadataLock& held, std::string_view command,
                                                  const std::string& version) {
    const std::string& prefix = held.prefix_path;
    VSS_TRY_VOID(core::to_wire(sw::open_software_prefix(held)));
    VSS_TRY(std::optional<sw::SoftwareSwitchRecord> interrupted, core::to_wire(recorded_switch(prefix, command)));
    VSS_TRY_VOID(core::to_wire(refuse_pending_work(prefix, command, interrupted)));

    VSS_TRY(const sw::PrefixListing view, core::to_wire(sw::list_prefix(prefix, command)));
    if (sw::lists(view.unrecorded, version)) {
        return std::unexpected(core::refusal_from_provider_error(sw::unrecorded_version_error(
            prefix, version,
            ", and rollback exposes only what this provider installed; move it away" +
                sw::adoption_way_out(version, *core::harness_descriptor().releases))));
    }
    // An entry of a prefix shared with other programs (lib, share) is no version at all.
    if (!sw::is_version_form(version)) {
        return std::unexpected(not_installed(version + " is not a version this build knows; " + prefix +
                                             (view.installed.empty() ? " holds none of " + std::string(command)
                                                                     : " holds " + joined(view.installed))));
    }
    if (view.installed.empty()) {
        return std::unexpected(not_installed(prefix + " holds no installed version of " + std::string(command)));
    }
    if (!sw::lists(view.installed, version)) {
        return std::unexpected(
            not_installed(version + " is not installed under " + prefix + "; it holds " + joined(view.installed)));
    }
    if (!sw::is_plain_name(version) || !sw::is_plain_name(command)) {
        return std::unexpected(core::refusal_from_provider_error(sw::software_record_inconsistent_error()));
    }
    VSS_TRY(core::sys::UniqueFd prefix_fd, core::to_wire(sw::open_prefix_directory(prefix)));
    if (interrupted && interrupted->version != version) {
        return std::unexpected(core::refusal_from_provider_error(core::make_error(
            core::ProviderErrorKind::recovery_required,
            "an interrupted rollback to " + interrupted->version + " is recorded under " + prefix +
                "; complete it with rollback --to " + interrupted->version + " --prefix " + core::shell_word(prefix),
            std::nullopt)));
    }
    // The version's receipt vouches for its tree (installation records are gone once an
    // install completes).
    VSS_TRY(std::optional<sw::Receipt> receipt, core::to_wire(sw::read_software_record(prefix_fd.get(), command, version)));
    if (!receipt) return std::unexpected(core::refusal_from_provider_error(sw::software_record_inconsistent_error()));
    VSS_TRY(std::string digest, core::to_wire(sw::build_software_receipt(*receipt)));
    sw::RollbackTarget target;
    if (interrupted) {
        // Completing the recorded switch: same version, same receipt, same predecessor.
        if (interrupted->receipt_digest != digest || interrupted->member != receipt->member) {
            return std::unexpected(core::refusal_from_provider_error(sw::software_record_inconsistent_error()));
        }
        target.predecessor = interrupted->predecessor;
    } else {
        // In a prefix moved or copied whole, the command is still the program's own link
        // into the path the prefix had: the records hold it, and the switch points it here.
        auto predecessor = sw::open_or_create_bin(prefix, command, receipt->member, view.outside.has_value());
        if (!predecessor) {
            return std::unexpected(naming_what_differs(std::move(predecessor).error(), prefix, prefix_fd.get(), command,
                                                       version));
        }
        target.predecessor = std::move(*predecessor);
    }
    target.prefix = std::move(prefix_fd);
    target.prefix_path = prefix;
    target.command = std::string(command);
    target.version = version;
    target.member = receipt->member;
    target.receipt_digest = digest;
    if (auto verified = sw::verify_installed_software(target); !verified) {
        return std::unexpected(
            naming_what_differs(std::move(verified).error(), prefix, target.prefix.get(), command, version));
    }
    if (!interrupted) {
        const sw::SoftwareSwitchRecord record{1, target.command, version, target.member, digest, target.predecessor};
        VSS_TRY_VOID(core::to_wire(sw::store_switch_record(target.prefix.get(), record)));
    }
    const std::string command_path = sw::bin_command_path(target);
    VSS_TRY_VOID(core::to_wire(sw::roll_back_to_version(std::move(target))));
    return RolledBack{command_path, view.exposed};
}

}  // namespace

core::WireResult<void> run_rollback(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY_VOID(require_absolute_prefix(command.prefix));
    const std::string command_name(core::harness_descriptor().releases->current.command);
    const std::string prefix = core::software::resolve_software_prefix(command.prefix);
    VSS_TRY_VOID(require_prefix_directory(prefix, command_name, command.version.has_value()));
    if (!command.version) {
        const sw::PrefixListing view = sw::describe_prefix(prefix, command_name);
        std::string detail = view.installed.empty()
                                 ? "rollback requires --to <version>, and " + prefix + " holds none"
                                 : "rollback requires --to <version>; " + prefix + " holds " + joined(view.installed);
        return core::refuse(core::ProviderErrorCode::provider_unavailable, std::move(detail));
    }
    // Run as root in another account's prefix, what the switch makes is that account's.
    const core::sys::HandOver owner = sw::hand_over_to_prefix_owner(prefix);
    // Before the lock, what another run is changing right now is that run's.
    auto refused = [&](core::ProviderError error) {
        return std::unexpected(core::refusal_from_provider_error(sw::unless_another_run(std::move(error), prefix)));
    };
    // A prefix put back from a copy is the same prefix: its identities are recorded anew
    // before anything reads its records.
    if (auto renewed = sw::renew_copied_prefix(prefix); !renewed) return refused(std::move(renewed).error());
    core::Result<std::optional<sw::SoftwareSwitchRecord>> interrupted = recorded_switch(prefix, command_name);
    if (!interrupted) return refused(std::move(interrupted).error());
    if (auto pending = refuse_pending_work(prefix, command_name, *interrupted); !pending) {
        return refused(std::move(pending).error());
    }
    VSS_TRY(sw::PrefixMetadataLock held, core::to_wire(sw::open_software_metadata(prefix)));
    core::WireResult<RolledBack> result = roll_back_under_lock(held, command_name, *command.version);
    sw::release_metadata_lock(std::move(held.lock));
    if (!result) return std::unexpected(std::move(result).error());
    output.out(core::text::escaped_for_terminal(result->command_path) + " now runs " +
               core::text::escaped_for_terminal(*command.version) + ".\n");
    if (result->before && *result->before != *command.version) {
        output.out("  it ran " + core::text::escaped_for_terminal(*result->before) + " before this, and that tree is still here\n");
    }
    return {};
}

}  // namespace vss::cli
