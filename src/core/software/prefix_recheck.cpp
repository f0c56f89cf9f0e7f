/*
 * Guards an operation's return to a prefix by its path and its first use of `bin`. One function
 * compares the identity behind the path with the recorded one before it checks the active
 * operation; the other opens or makes `bin` and fills a snapshot from verified records, from an
 * empty observation or from stamps taken of the entries themselves. Either ends at the first step
 * that fails.
 */
#include "core/software/prefix_recheck.hpp"

#include "core/fs/directories.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/installed_version.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/recorded_exposure.hpp"
#include "core/software/software_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

constexpr mode_t BIN_MODE = 0777;

}  // namespace

Result<void> reopen_prefix_checked(const std::string& prefix_path, const Identity& recorded_prefix, int prefix_fd,
                                   const std::optional<OperationReference>& expected) {
    {
        // Opened just for its identity and closed with this block; the check of the active
        // operation goes on with the caller's `prefix_fd`.
        VSS_TRY(sys::UniqueFd reopened, open_prefix_directory(prefix_path));
        VSS_TRY(Identity now, read_fd_identity(reopened.get()));
        if (now != recorded_prefix) return software_inconsistency_into();
    }
    return check_active_operation(prefix_fd, expected);
}

Result<Snapshot> open_or_create_bin(const std::string& prefix_path, std::string_view command, std::string_view member,
                                    bool put_right) {
    if (!is_plain_name(command) || !is_plain_relative_path(member)) return software_inconsistency_into();
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY(std::optional<sys::UniqueFd> bin, open_child_directory(prefix.get(), "bin"));
    if (!bin) {
        VSS_TRY_VOID(
            step_result(step_on("cannot create", prefix.get(), "bin"), sys::mkdirat(prefix.get(), "bin", BIN_MODE)));
        VSS_TRY_VOID(fsync_directory(prefix.get()));
        VSS_TRY(bin, open_child_directory(prefix.get(), "bin"));
        if (!bin) return software_inconsistency_into();
    }
    // Runs for a `bin` that was already there as well as for one made above.
    VSS_TRY_VOID(step_result(step_on("cannot give the owner of the prefix to", prefix.get(), "bin"),
                             hand_over_own_directory(bin->get(), "bin")));
    Snapshot snapshot;
    auto exposed = verify_installed_version(prefix_path, prefix.get(), bin->get(), command);
    if (exposed) {
        snapshot.entries = *exposed ? std::move((*exposed)->records) : build_version_observation(command);
    } else {
        if (!put_right) return std::unexpected(std::move(exposed).error());
        // Taken as it is only where the records hold it; otherwise the refusal stands.
        auto recorded = recorded_exposure(prefix_path, prefix.get(), bin->get(), command);
        // An error of this second lookup is dropped: the caller gets the verification's own error.
        if (!recorded || !*recorded) return std::unexpected(std::move(exposed).error());
        snapshot.entries = build_version_observation(command);
        // The slot number pairs each entry with its bound, so the observation's entries must keep
        // the order of EXPOSURE_SLOT_BOUNDS.
        for (std::size_t slot = 0; slot < snapshot.entries.size(); ++slot) {
            SnapshotEntry& entry = snapshot.entries[slot];
            VSS_TRY(entry.stamp, observe_bin_entry(bin->get(), entry.name, EXPOSURE_SLOT_BOUNDS[slot]));
        }
    }
    VSS_TRY(snapshot.root_identity, read_fd_identity(prefix.get()));
    VSS_TRY(snapshot.bin_identity, read_fd_identity(bin->get()));
    // Comes last because the snapshot must already hold its entries and both identities.
    VSS_TRY_VOID(verify_exposure_unchanged(snapshot, prefix_path, command));
    return snapshot;
}

}  // namespace vss::core::software
