#pragma once
// The one error of software records, payloads and directory identities, and the form of a
// software step that failed on a system error. The inconsistency's message and kind never
// vary; only the source (the underlying store failure) differs. A step the system refused
// (a directory that cannot be written, a read-only file system) says instead what it could
// not do, naming the path, and the system's reason, keeping the inconsistency's kind so that
// its code is the same: nothing recorded is inconsistent, and the same request finishes the
// operation once the cause is mended.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/fs/descriptor_path.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

inline constexpr std::string_view SOFTWARE_INCONSISTENCY_MESSAGE =
    "software record, content or directory identity is inconsistent; recorded objects were preserved";

// Kind recovery_required, the fixed message, the given source (or none).
ProviderError software_record_inconsistent_error(std::optional<std::string> source = std::nullopt);

// The error without a source, ready to return from a function giving a Result.
std::unexpected<ProviderError> software_inconsistency_into();

// "<what>: <reason> (os error N)" (system_failure), kind recovery_required; `what` names the
// step and its path ("cannot create /opt/vesk/bin/.vesk.incoming-…-1").
ProviderError software_step_failure(std::string_view what, const sys::SysError& error);
// The same, ready to return from a function giving any Result.
std::unexpected<ProviderError> step_failed(std::string_view what, const sys::SysError& error);
// An open that follows no link and failed: where a link stands at the name, or a file where
// a directory is opened (ELOOP, ENOTDIR), the shape the records describe is not there, which
// is the inconsistency, with the system error as source; any other failure is step_failed.
std::unexpected<ProviderError> open_failed(std::string_view what, const sys::SysError& error);
// A failed call becomes step_failed; success passes.
Result<void> step_result(std::string_view what, const sys::SysResult<void>& result);

// The steps a message names: "cannot rename <dir>/<from> to <dir>/<to>", and "<verb> <path
// below dirfd>" ("cannot create", "cannot remove", ...), each directory named as the system
// names it (path_below): below a resolved prefix, its path and the names below it.
std::string rename_step(int dirfd, std::string_view from, std::string_view to);
std::string step_on(std::string_view verb, int dirfd, std::string_view name = {});

}  // namespace vss::core::software
