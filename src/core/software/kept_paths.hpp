#pragma once
// What an installation that puts a damaged version right keeps instead of deleting: a
// version tree that holds what its receipt does not, and an exposure name in `bin` that
// holds what the records do not give it, are moved whole to hidden names directly below
// the prefix. The names carry the installation's token, so a resumed run finds what an
// earlier one kept:
//
//   ".kept-<command>-<token>-<version>"      the version tree
//   ".kept-<command>-<token>-bin-<name>"     one exposure name of `bin`
//
// Nothing of the program lists a kept name as a version, measures it in a digest of the
// prefix or touches it again: they are the user's to look at and delete.

#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"

namespace vss::core::software {

inline constexpr std::string_view KEPT_NAME_PREFIX = ".kept-";

// A top-level name of the prefix that a repair keeps (of any command).
bool is_kept_name(std::string_view name);
// A top-level name kept for this command.
bool is_kept_name_of(std::string_view name, std::string_view command);

std::string kept_tree_name(std::string_view command, std::string_view token, std::string_view version);
std::string kept_bin_name(std::string_view command, std::string_view token, std::string_view exposure_name);

// The token of an installation: what follows ".incoming-<command>-" in its stage name.
Result<std::string> installation_token(std::string_view stage, std::string_view command);

}  // namespace vss::core::software
