// `rollback --to <version> --prefix <dir>`: points the prefix's exposed command back at an
// installed version, under the prefix's metadata lock. The checks before the switch run
// here in full; the switch itself needs the exposure services, and until this build has
// them the command refuses, naming them, after its checks and before anything changes.

#include <algorithm>

#include "cli/maintenance_reports.hpp"
#include "cli/report_text.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/json/record_reader.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_versions.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"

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

core::WireResult<void> roll_back_under_lock(const sw::PrefixMetadataLock& held, std::string_view command,
                                            const std::string& version) {
    const std::string& prefix = held.prefix_path;
    VSS_TRY_VOID(core::to_wire(sw::open_software_prefix(held)));
    VSS_TRY(std::optional<sw::SoftwareSwitchRecord> interrupted, core::to_wire(recorded_switch(prefix, command)));
    VSS_TRY_VOID(core::to_wire(refuse_pending_work(prefix, command, interrupted)));

    const sw::PrefixVersions view = sw::list_prefix_versions(prefix, command);
    if (view.versions.empty()) {
        return std::unexpected(not_installed(prefix + " holds no installed version of " + std::string(command)));
    }
    if (std::find(view.versions.begin(), view.versions.end(), version) == view.versions.end()) {
        return std::unexpected(
            not_installed(version + " is not installed under " + prefix + "; it holds " + joined(view.versions)));
    }
    if (!sw::is_plain_name(version) || !sw::is_plain_name(command)) {
        return core::to_wire(core::Result<void>(sw::software_inconsistency_into()));
    }
    VSS_TRY(core::sys::UniqueFd prefix_fd, core::to_wire(sw::open_prefix_directory(prefix)));
    if (interrupted && interrupted->version != version) {
        return std::unexpected(core::refusal_from_provider_error(core::make_error(
            core::ProviderErrorKind::recovery_required,
            "an interrupted rollback to " + interrupted->version + " is recorded under " + prefix +
                "; complete it with rollback --to " + interrupted->version + " --prefix " + prefix,
            std::nullopt)));
    }
    // The version's receipt vouches for its tree (installation records are gone once an
    // install completes).
    VSS_TRY(std::optional<sw::Receipt> receipt, core::to_wire(sw::read_software_record(prefix_fd.get(), command, version)));
    if (!receipt) return core::to_wire(core::Result<void>(sw::software_inconsistency_into()));
    if (interrupted) {
        VSS_TRY(std::string digest, core::to_wire(sw::build_software_receipt(*receipt)));
        if (interrupted->receipt_digest != digest || interrupted->member != receipt->member) {
            return core::to_wire(core::Result<void>(sw::software_inconsistency_into()));
        }
    }
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        "rollback is not available in this build: it needs the bin snapshot of the prefix, the "
                        "installed version verification and the exposure switch");
}

}  // namespace

core::WireResult<void> run_rollback(const protocol::MaintenanceCommand& command, Output& output) {
    (void)output;
    VSS_TRY_VOID(require_absolute_prefix(command.prefix));
    const std::string command_name(core::harness_descriptor().releases->current.command);
    const std::string& prefix = command.prefix;
    if (!command.version) {
        const sw::PrefixVersions view = sw::list_prefix_versions(prefix, command_name);
        std::string detail = view.versions.empty()
                                 ? "rollback requires --to <version>, and " + prefix + " holds none"
                                 : "rollback requires --to <version>; " + prefix + " holds " + joined(view.versions);
        return core::refuse(core::ProviderErrorCode::provider_unavailable, std::move(detail));
    }
    VSS_TRY(std::optional<sw::SoftwareSwitchRecord> interrupted, core::to_wire(recorded_switch(prefix, command_name)));
    VSS_TRY_VOID(core::to_wire(refuse_pending_work(prefix, command_name, interrupted)));
    VSS_TRY(sw::PrefixMetadataLock held, core::to_wire(sw::open_software_metadata(prefix)));
    core::WireResult<void> result = roll_back_under_lock(held, command_name, *command.version);
    sw::release_metadata_lock(std::move(held.lock));
    return result;
}

}  // namespace vss::cli
