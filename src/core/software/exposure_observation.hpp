#pragma once
// Observing what a prefix's `bin` exposes for a command, without following links and
// without trusting a file that changes while it is read.
//
// The three exposure names of a command, in slot order: the command itself, its version
// file, its manifest. observe_exposure hashes one regular file reached by a relative path
// so that a file grown, shrunk, touched or replaced during the read is reported instead
// of hashed; observe_bin_entry turns one name in `bin` into a Stamp. The snapshot checks
// compare a recorded Snapshot with the prefix as it is now.
//
// Nothing here writes. Every failure is the software inconsistency error, with the system
// error (or the instability error) as source where a call failed; observe_exposure alone
// returns its raw failure text, which callers wrap with observation_io_error.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

inline constexpr std::size_t EXPOSURE_SLOTS = 3;
// The bound of each slot when it is observed: the command, its version file, its manifest.
inline constexpr std::array<std::uint64_t, EXPOSURE_SLOTS> EXPOSURE_SLOT_BOUNDS = {8589934592ULL, 1024, 16384};
inline constexpr std::uint64_t EXPOSURE_PAYLOAD_LIMIT = 8589934592ULL;

inline constexpr std::string_view EXPOSURE_INSTABILITY_TEXT =
    "software exposure is not a stable regular payload and plain bin directory";

// The command, ".<command>.version", ".<command>.manifest.json".
std::array<std::string, EXPOSURE_SLOTS> exposure_file_names(std::string_view command);

struct ObservedFile {
    sys::UniqueFd directory;  // the directory holding the file
    sys::UniqueFd file;       // the open file
    std::string digest;       // its content's digest text
};

// A raw failure of observe_exposure: the system error's text or the instability text.
using ObservationResult = std::expected<ObservedFile, std::string>;

// Hashes the regular file at `relative` beneath `dirfd` (every component a normal name,
// intermediate directories opened without following a link), at most 8 GiB, within 20
// seconds, and proves afterwards through the descriptor and by name that it did not
// change.
ObservationResult observe_exposure(int dirfd, const std::string& relative);

// The raw failure becomes the inconsistency error with it as source.
Result<ObservedFile> observation_io_error(ObservationResult observed);
// A failed status read of `name` beneath `dirfd` becomes "cannot inspect <path>: <reason>"
// (software_step_failure).
Result<struct stat> staging_io_error(int dirfd, const std::string& name, sys::SysResult<struct stat> status);

// What `name` beneath `bin_fd` holds, not followed; none when it does not exist. A name
// longer than `bound`, a link target that is not UTF-8, a name that is neither a link nor
// a regular file, or a name that changed while observed is refused.
Result<std::optional<Stamp>> observe_bin_entry(int bin_fd, const std::string& name, std::uint64_t bound);
// Whether `name`, the exposure name of `slot`, is there beneath `bin_fd` but of a shape no
// record of the exposure describes: neither a link nor a regular file, longer than the
// slot's bound, a link at another name than the command's, or a link whose target is not
// UTF-8. Not followed; an absent name is not.
Result<bool> unstampable_bin_entry(int bin_fd, const std::string& name, std::size_t slot);
// observe_bin_entry on each name in turn with the 8 GiB bound.
Result<std::vector<std::optional<Stamp>>> observe_bin_entries(int bin_fd,
                                                              const std::array<std::string, EXPOSURE_SLOTS>& names);

// True when a recorded stamp is malformed for the slot: mode above 0o7777, length above
// the bound, a link outside slot 0, or a file whose content is not a digest text.
bool check_snapshot_stamp(std::uint64_t bound, std::size_t slot, const Stamp& stamp);

// The prefix and its `bin` are still the directories the snapshot records, and the
// snapshot holds the command's three names in order, each with a well-formed stamp or
// none (an exposure an installation puts right may lack some of its names).
Result<void> check_predecessor_snapshot(const Snapshot& snapshot, const std::string& prefix_path,
                                        std::string_view command);

// check_predecessor_snapshot, and `bin` holds exactly what the snapshot records.
Result<void> verify_exposure_unchanged(const Snapshot& snapshot, const std::string& prefix_path,
                                       std::string_view command);

}  // namespace vss::core::software
