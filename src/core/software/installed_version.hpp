#pragma once
// The read side of a prefix: what `bin` exposes for a command and whether it agrees with
// itself and with the executable in the exposed version tree (verify_installed_version),
// and whether a version a rollback is about to expose still matches its receipt
// (verify_installed_software). Nothing here writes.
//
// Every failure is the software inconsistency error: with the system error as source
// where a call failed, without one where content, identity or a record disagrees. The
// called observations and record readers return their own (the same) error unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

// A command that `bin` exposes: its version, its manifest, and the three exposure names
// with what each holds, in slot order.
struct ExposedVersion {
    std::string version;
    ExposureManifest manifest;
    std::vector<SnapshotEntry> records;
};

// A version the rollback moves the exposure to, with the exposure seen before it.
struct RollbackTarget {
    sys::UniqueFd prefix;
    std::string prefix_path;
    std::string command;
    std::string version;
    std::string member;          // the executable inside the version tree, from its receipt
    std::string receipt_digest;  // of the version's receipt when the target was built
    Snapshot predecessor;
};

// The manifest names a plain version and, beneath that version's tree, a plain relative
// executable path: nothing it names can lie outside the prefix or in another version.
bool exposure_manifest_paths_usable(const ExposureManifest& manifest);

// The manifest beneath `bin_fd` read whole (at most 16384 bytes) and decoded; none when
// the name does not exist.
Result<std::optional<ExposureManifest>> read_exposure_manifest(int bin_fd, const std::string& name);

// None when none of the three names exists; otherwise all three must exist, the version
// file equal the manifest's version, the manifest be usable, the executable hash to its
// recorded digest, and the command be a link to the executable's absolute path or a file
// with its bytes.
Result<std::optional<ExposedVersion>> verify_installed_version(const std::string& prefix_path, int prefix_fd,
                                                               int bin_fd, std::string_view command);

// The three names of a command that is not exposed, each absent.
std::vector<SnapshotEntry> build_version_observation(std::string_view command);

// The target's prefix descriptor is still the prefix path's directory, its predecessor
// still describes the prefix and `bin`, and the version's receipt is the one the target
// was built from, with the tree it describes.
Result<void> verify_installed_software(const RollbackTarget& target);

}  // namespace vss::core::software
