#pragma once
// What the prefix's records say an installed version and its exposure hold, for a prefix
// whose files no longer agree with them: the exposure the records give `bin` for the
// command, whether each exposure name still holds it, and the first path of a version or
// of its exposure that differs from the records.
//
// An exposure is held by the records when one of its names still names, exactly as this
// provider writes it, a version that has a receipt: the manifest as written for that
// receipt, else the version file naming it, else the command linking into its tree at the
// receipt's member. What the records give each name then follows from the receipt: the
// command a link to the executable (or a file with its bytes), the version file the
// version, the manifest as written for the receipt.
//
// Nothing here writes. Failures are the software inconsistency error, with the system
// error as source where a call failed; the walk's failures pass through.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/exposure_snapshot.hpp"

namespace vss::core::software {

struct RecordedExposure {
    std::string version;  // the version the records say is exposed
    // What the records give the names: the executable's absolute path and digest (none when
    // the receipt lists no such file), the version file's and the manifest's digests.
    std::string executable_path;
    std::string executable;  // the same, relative to the prefix: "<version>/<member>"
    std::optional<std::string> executable_digest;
    std::string version_digest;
    std::optional<std::string> manifest_digest;
    // Per exposure name, in slot order: whether it exists and holds what the records give,
    // and whether it is there but of a shape no stamp records (unstampable_bin_entry).
    std::array<bool, EXPOSURE_SLOTS> as_recorded{};
    std::array<bool, EXPOSURE_SLOTS> unstampable{};
    std::array<bool, EXPOSURE_SLOTS> present{};  // something stands at the name
};

// The exposure the records hold for `bin` as it is now; none when no name of it names a
// version with a receipt.
Result<std::optional<RecordedExposure>> recorded_exposure(const std::string& prefix_path, int prefix_fd, int bin_fd,
                                                          std::string_view command);

// Whether `stamp`, found at an exposure name, is what the records give that name.
bool stamp_as_recorded(const RecordedExposure& recorded, std::size_t slot, const Stamp& stamp);

// Whether `stamp`, found at the command's name, is the link this program made there while
// the prefix stood at another path (it was moved or copied since): absolute, and leading to
// the recorded executable's "<version>/<member>" below that path. It is the program's own,
// not the user's: an installation replaces it without keeping it.
bool link_from_former_path(const RecordedExposure& recorded, std::size_t slot, const Stamp& stamp);

// None when `bin` exposes nothing for the command or a whole exposure that agrees with
// itself and its executable; the recorded exposure when it does not, but the records hold
// it (an installation puts it right); otherwise verify_installed_version's failure.
Result<std::optional<RecordedExposure>> exposure_to_put_right(const std::string& prefix_path, int prefix_fd,
                                                              int bin_fd, std::string_view command);

// A path of the prefix that differs from what the records say, and the version whose
// records say so.
struct RecordedDifference {
    std::string path;  // relative to the prefix
    std::string version;
};

// The first path of `version` (its tree against its receipt: the tree itself when it is
// gone or no directory, else the first entry that differs or is missing, else the tree
// itself when it is another directory than recorded), then of the exposure (`bin` itself when it is no directory while the command
// has receipts, else the first name of `bin` that is not as recorded, else the first path
// of the exposed version's tree), that differs from the records; none when both agree with
// them. A version without a receipt has nothing to differ from; an exposure the records do
// not hold is verify_installed_version's failure. With `gone_differs` false, what is gone
// (the tree, an entry of it, a name of `bin`) is no difference: only what stands there and
// is not as recorded is (what a removal would lose or leave of the user's).
Result<std::optional<RecordedDifference>> first_recorded_difference(const std::string& prefix_path, int prefix_fd,
                                                                    std::string_view command,
                                                                    std::string_view version,
                                                                    bool gone_differs = true);

// The refusals of a request that a differing path stands in the way of: recovery_required,
// naming the path and the way out for that request (installing the version the records
// say the path belongs to, then the removal of `removed`, or the rollback to `to`).
ProviderError differing_removal_error(const std::string& prefix_path, const RecordedDifference& difference,
                                      std::string_view removed);
ProviderError differing_rollback_error(const std::string& prefix_path, const RecordedDifference& difference,
                                       std::string_view to);

}  // namespace vss::core::software
