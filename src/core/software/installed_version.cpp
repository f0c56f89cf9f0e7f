/*
 * Checks that a command's exposure in bin, and the version tree behind it, agree with what was
 * recorded. verify_installed_version starts from bin: it stamps each exposure name, reads the
 * version and manifest files, then observes the executable the manifest names and ties the command
 * entry to it. verify_installed_software starts from a rollback target's prefix: the directory
 * itself, the predecessor snapshot, the receipt, then the tree. A disagreement is the software
 * inconsistency error, while a command with nothing exposed is an empty result.
 */
#include "core/software/installed_version.hpp"

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stable_file.hpp"

namespace vss::core::software {

// The slash in the last test matters: with version "1.2", "1.2/bin/tool" passes and
// "1.20/bin/tool" does not, so the executable is named inside its own version's tree.
bool exposure_manifest_paths_usable(const ExposureManifest& manifest) {
    return is_plain_name(manifest.version) && is_plain_relative_path(manifest.executable) &&
           manifest.executable.starts_with(manifest.version + "/");
}

Result<std::optional<ExposureManifest>> read_exposure_manifest(int bin_fd, const std::string& name) {
    VSS_TRY(std::optional<std::string> bytes, read_stable_file(bin_fd, name, EXPOSURE_MANIFEST_LIMIT));
    if (!bytes) return std::optional<ExposureManifest>();
    auto decoded = decode_exposure_manifest(*bytes);
    if (!decoded) return software_inconsistency_into();
    return std::optional<ExposureManifest>(std::move(*decoded));
}

Result<std::optional<ExposedVersion>> verify_installed_version(const std::string& prefix_path, int prefix_fd,
                                                               int bin_fd, std::string_view command) {
    const auto names = exposure_file_names(command);
    std::vector<SnapshotEntry> records;
    std::size_t present = 0;
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        VSS_TRY(std::optional<Stamp> stamp, observe_bin_entry(bin_fd, names[slot], EXPOSURE_SLOT_BOUNDS[slot]));
        present += stamp ? 1 : 0;
        records.push_back(SnapshotEntry{names[slot], std::move(stamp)});
    }
    // All names or none: a partial exposure is an error, not an absence.
    if (present == 0) return std::optional<ExposedVersion>();
    if (present != EXPOSURE_SLOTS) return software_inconsistency_into();

    VSS_TRY(std::optional<std::string> version, read_stable_file(bin_fd, names[1], EXPOSURE_VERSION_LIMIT));
    VSS_TRY(std::optional<ExposureManifest> manifest, read_exposure_manifest(bin_fd, names[2]));
    if (!version || !manifest) return software_inconsistency_into();
    if (manifest->schema_version != 1 || !is_plain_name(manifest->version) || *version != manifest->version ||
        !is_digest_text(manifest->executable_sha256) || !exposure_manifest_paths_usable(*manifest)) {
        return software_inconsistency_into();
    }

    VSS_TRY(ObservedFile executable, observation_io_error(observe_exposure(prefix_fd, manifest->executable)));
    if (executable.digest != manifest->executable_sha256) return software_inconsistency_into();

    // A link must name, once both paths are normalized, the manifest's executable under the
    // prefix; an entry that is no link must carry the digest just measured.
    const Stamp& command_stamp = *records[0].stamp;
    const bool names_executable =
        command_stamp.link ? normalized_path(command_stamp.content) ==
                                 normalized_path(join_path(prefix_path, manifest->executable))
                           : command_stamp.content == executable.digest;
    if (!names_executable) return software_inconsistency_into();
    return std::optional<ExposedVersion>(ExposedVersion{std::move(*version), std::move(*manifest), std::move(records)});
}

// The snapshot of a command with nothing exposed: each name in slot order, without a stamp. It
// reads nothing from disk.
std::vector<SnapshotEntry> build_version_observation(std::string_view command) {
    std::vector<SnapshotEntry> records;
    for (std::string& name : exposure_file_names(command)) records.push_back(SnapshotEntry{std::move(name), std::nullopt});
    return records;
}

Result<void> verify_installed_software(const RollbackTarget& target) {
    // The held descriptor stays on its directory even if the path is renamed or replaced, so the
    // path is opened again and the two identities compared.
    VSS_TRY(Identity held, read_fd_identity(target.prefix.get()));
    VSS_TRY(sys::UniqueFd reopened, open_prefix_directory(target.prefix_path));
    VSS_TRY(Identity fresh, read_fd_identity(reopened.get()));
    if (held != fresh) return software_inconsistency_into();
    VSS_TRY_VOID(check_predecessor_snapshot(target.predecessor, target.prefix_path, target.command));
    VSS_TRY(std::optional<Receipt> receipt, read_software_record(target.prefix.get(), target.command, target.version));
    if (!receipt) return software_inconsistency_into();
    // A receipt that differs from the one the target was recorded with gives another digest, and
    // is refused before the tree is opened.
    VSS_TRY(std::string digest, build_software_receipt(*receipt));
    if (digest != target.receipt_digest || receipt->member != target.member) return software_inconsistency_into();
    VSS_TRY(std::optional<sys::UniqueFd> tree, open_child_directory(target.prefix.get(), target.version));
    if (!tree) return software_inconsistency_into();
    return verify_stage_identity(*receipt, tree->get());
}

}  // namespace vss::core::software
