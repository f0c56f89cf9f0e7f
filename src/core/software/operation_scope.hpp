#pragma once
// What a software operation may touch in its prefix, and the Intent admission records.
//
// An operation's own scope is four names: the version tree, and the command's three
// exposure names in `bin`. The operation-scope digest fingerprints a prefix (its metadata
// directory and the control directory left out at the top), optionally without some
// names, and with each directory's device and inode in place of its permission bits: the
// Intent carries it once for the whole prefix and once without the operation's own names,
// so every later step can prove that nothing outside its scope moved. A directory's mode is
// left out so that a run that failed on a directory it could not write is finished by the
// same request once the directory is writable again. Nothing here writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/release_table.hpp"
#include "core/error/provider_error.hpp"
#include "core/software/operation_intent.hpp"

namespace vss::core::software {

// The control directory: a target's state directory name, left out of every prefix
// observation at the prefix's top level.
inline constexpr std::string_view SOFTWARE_CONTROL_NAME = ".vesk-setup-system";

// The release's entry point for linux/x86_64; when it has no such row, the command for a
// release delivered elsewhere or without rows, else the first row's entry point.
std::string release_entry_point(const SoftwareRelease& release);

// The version, "bin/<command>", "bin/.<command>.version", "bin/.<command>.manifest.json".
std::vector<std::string> software_scope_names(const Intent& intent);

// The framed digest under "quarn:software-operation-scope:v1" of the prefix below
// `prefix_fd`, as `intent` scopes it: its control directory left out, the entries whose
// relative paths are in `excluded` skipped whole, and with `bin_was_absent` no record of
// the top-level `bin` itself; no directory's permission bits (so the mode a prefix made
// from a stage is given once the stage has its name is no change either). Walk failures
// are the observation's; an entry they name is named below `shown_prefix`, the prefix's path.
Result<std::string> software_scope_digest(int prefix_fd, const std::string& shown_prefix, const Intent& intent,
                                          const std::vector<std::string>& excluded);

// The request is well formed and names exactly this release; else the inconsistency error.
Result<void> check_software_request(const SoftwareRequest& request, const SoftwareRelease& release);

// The Intent of the request on the prefix as it is now.
Result<Intent> bind_software_scope(int prefix_fd, const std::string& shown_prefix, const SoftwareRequest& request,
                                   const SoftwareRelease& release, const std::optional<PrefixAllocation>& allocation);

}  // namespace vss::core::software
