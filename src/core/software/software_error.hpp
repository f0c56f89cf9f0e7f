#pragma once
// The one error of software records, payloads and directory identities. Its message and
// kind never vary; only the source (the underlying system or store failure) differs.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

inline constexpr std::string_view SOFTWARE_INCONSISTENCY_MESSAGE =
    "software record, content or directory identity is inconsistent; recorded objects were preserved";

// Kind recovery_required, the fixed message, the given source (or none).
ProviderError software_record_inconsistent_error(std::optional<std::string> source = std::nullopt);

// The error without a source, ready to return from a function giving a Result.
std::unexpected<ProviderError> software_inconsistency_into();

// A failed system call becomes the error with the system error as source.
Result<void> os_error_to_inconsistency(const sys::SysResult<void>& result);
// The same, ready to return from a function giving any Result.
std::unexpected<ProviderError> inconsistency_from(const sys::SysError& error);

// Replaces the error's source with the system error; message and kind stay.
ProviderError attach_io_source(ProviderError error, const sys::SysError& io);

}  // namespace vss::core::software
