#pragma once
// Opening the software records store of a prefix. A read-only opening never creates
// anything and answers nullopt ("absent") when there is no store yet; a writable one
// creates .quarn-software (mode 0777 before the umask) and the store as needed. The
// returned connection keeps .quarn-software held (shared for a reader, exclusive for a
// writer) until it is closed; no connection should outlive the operation that opened it.
//
// Failures are the software inconsistency error, except those of holding the directory
// (already open here, held by another process), which pass through unchanged.

#include <optional>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"

namespace vss::core::software {

Result<std::optional<records::HeldConnection>> open_software_records(int prefix_fd, bool writable);

}  // namespace vss::core::software
