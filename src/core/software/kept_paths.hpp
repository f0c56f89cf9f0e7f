#pragma once
// What an installation that puts a damaged version right keeps instead of deleting: a
// version tree that holds what its receipt does not, an exposure name in `bin` that holds
// what the records do not give it, and whatever stands where the records put a directory
// or an exposure name but is of a shape no record describes (a file or a link in the
// version tree's or `bin`'s place, a directory or an oversized file at an exposure name),
// are moved whole to hidden names directly below the prefix; a link is moved as a link,
// never followed. The names carry a token of the installation, so a resumed run finds what
// an earlier one kept:
//
//   ".kept-<command>-<token>-<version>"      the version tree, or what stood in its place
//   ".kept-<command>-<token>-bin-<name>"     one exposure name of `bin`
//   ".kept-<command>-<token>-bin"            what stood in the place of `bin`
//
// Nothing of the program lists a kept name as a version, measures it in a digest of the
// prefix or touches it again: they are the user's to look at and delete.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/preparation_record.hpp"

namespace vss::core::software {

inline constexpr std::string_view KEPT_NAME_PREFIX = ".kept-";

// A top-level name of the prefix that the walks of the prefix leave out (any beginning
// ".kept-", a user's own included).
bool is_kept_name(std::string_view name);
// A name of the form above, as this program makes them for this command.
bool is_kept_name_of(std::string_view name, std::string_view command);

std::string kept_tree_name(std::string_view command, std::string_view token, std::string_view version);
std::string kept_bin_name(std::string_view command, std::string_view token, std::string_view exposure_name);
std::string kept_bin_directory_name(std::string_view command, std::string_view token);

// Moves `name` beneath `from_fd` whole, a link as a link, to `kept` directly below the
// prefix, never replacing anything there. A move that fails is recovery_required, naming
// `shown` (the path as the user knows it) and the way out.
Result<void> move_to_kept_name(int from_fd, const std::string& name, int prefix_fd, const std::string& kept,
                               const std::string& shown);

// What may stand at an exposure name, besides the user's: what the switch puts there.
using ExposureOutcome = std::function<Result<std::array<Expected, EXPOSURE_SLOTS>>()>;

// Whatever stands at an exposure name of `bin_fd` that `found` records as absent is the
// user's (put back, say, after an interrupted run kept it aside), unless `outcome` is given
// (a switch may be under way) and it is what the switch puts there: it is moved whole to a
// kept name of its own, with a fresh token. Answers whether anything moved; the caller
// flushes `bin` and the prefix before it records anything that relies on it.
Result<bool> keep_what_stands_at_absent_names(const std::string& prefix_path, int prefix_fd, int bin_fd,
                                              std::string_view command, const Snapshot& found,
                                              const ExposureOutcome& outcome);

// The token of an installation: what follows ".incoming-<command>-" in its stage name.
Result<std::string> installation_token(std::string_view stage, std::string_view command);

}  // namespace vss::core::software
