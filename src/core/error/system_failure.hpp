#pragma once
// The one form of a refusal caused by a system error: what could not be done, naming the
// path as the user knows it, then the system's own reason ("cannot write T/config.toml:
// Read-only file system (os error 30)"). The refusal keeps the code of the step that
// failed; only its text changes, so a caller can tell a blocked step from a changed file.

#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

// "<action>: <reason>", `action` naming the step and its path ("cannot rename A to B").
std::string system_failure_text(std::string_view action, const sys::SysError& err);

// An error of `kind` whose message is system_failure_text and whose source is the reason.
ProviderError system_failure(ProviderErrorKind kind, std::string_view action, const sys::SysError& err);

// The action a failed call of the system call layer was taking, said for its path:
// "cannot create P" for a mkdir, "cannot flush P" for an fsync, "cannot open P", ...
std::string failed_step_text(const sys::SysError& err);

}  // namespace vss::core
