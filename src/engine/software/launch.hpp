#pragma once
// launch: start the exact harness program this provider installed under a prefix, in
// place of this process. Before anything is started the exposed command must be an
// executable regular file (links followed) and agree with the exposure manifest beside
// it: the manifest readable and usable, the executable it names hashing to its recorded
// digest, and the exposed command naming that executable (a link resolving to it, or a
// file with its bytes). Nothing is locked, opened for writing or repaired; every refusal
// is provider_unavailable and happens before anything is started.

#include <string>
#include <utility>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "protocol/argv/provider_command.hpp"

namespace vss::engine {

// Passes when the exposed command at `launched` is the installation the manifest records.
core::WireResult<void> check_launch_installation(const std::string& prefix, const std::string& command,
                                                 const std::string& launched);

// VESK_HOME with the target text as typed, then VESK_DISABLE_AUTOUPDATER "1"; HOME untouched.
std::vector<std::pair<std::string, std::string>> launch_environment(const std::string& target);

// Checks and replaces the process with the exposed command; returns only a refusal.
core::WireRefusal launch_exposed_command(const protocol::LaunchRequest& request);

}  // namespace vss::engine
