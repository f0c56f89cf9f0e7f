#pragma once
// The check that keeps software operations of a prefix apart: whether the prefix's store
// records work other than the expected operation. Nothing here writes.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/operation_reference.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

// The prefix directory, or none when nothing exists at the path (checked without
// following a final link); a path that exists but does not open as a directory gives the
// open failure.
Result<std::optional<sys::UniqueFd>> open_prefix_for_check(const std::string& prefix_path);

// Fails with OPERATION_PENDING_MESSAGE (recovery_required) when the store records work
// other than the expected operation; a prefix that does not exist has nothing pending.
Result<void> refuse_pending_software_operation(std::string_view command, const std::string& prefix_path,
                                               const std::optional<OperationReference>& expected);

// The store's active operation is exactly the expected one (both absent included); a
// prefix without a store passes only when none is expected.
Result<void> check_active_operation(int prefix_fd, const std::optional<OperationReference>& expected);

}  // namespace vss::core::software
