/*
 * Loads a command's installation record from an existing prefix and hands it on as an
 * InstallationState only after the record has passed its own check, matched the identity of the
 * opened directory and had its launch snapshot checked against the prefix path.
 */
#include "core/software/pending_installation.hpp"

#include "core/software/exposure_observation.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

Result<std::optional<InstallationState>> load_pending_installation(const std::string& prefix_path,
                                                                   std::string_view command) {
    if (!is_plain_name(command)) return software_inconsistency_into();
    VSS_TRY(std::optional<sys::UniqueFd> prefix, open_prefix_for_check(prefix_path));
    if (!prefix) return std::optional<InstallationState>();
    const SoftwareRecordKey key = installation_record_key(command);
    VSS_TRY(std::optional<std::string> payload, fetch_software_record(prefix->get(), key));
    if (!payload) return std::optional<InstallationState>();
    VSS_TRY(SoftwareInstallationRecord record, decode_software_payload(*payload));
    VSS_TRY_VOID(check_installation_record(record, command));
    VSS_TRY(Identity root, read_fd_identity(prefix->get()));
    // Another directory may have taken the same path since the record was written, so the identity
    // of the opened descriptor decides, not the path.
    if (root != record.root_identity) return software_inconsistency_into();
    VSS_TRY_VOID(check_predecessor_snapshot(record.launch, prefix_path, command));
    return std::optional<InstallationState>(
        InstallationState{std::move(record), prefix_path, key, std::move(*prefix), std::nullopt});
}

}  // namespace vss::core::software
