#pragma once
// The re-check a step of a software operation runs before it trusts its prefix
// descriptor again: the prefix path still opens as the directory the operation recorded,
// and the store's active operation is still the operation's own (or none when it has
// none). Nothing is written.

#include <optional>
#include <string>

#include "core/error/provider_error.hpp"
#include "core/software/identity.hpp"
#include "core/software/operation_reference.hpp"

namespace vss::core::software {

Result<void> reopen_prefix_checked(const std::string& prefix_path, const Identity& recorded, int prefix_fd,
                                   const std::optional<OperationReference>& expected);

}  // namespace vss::core::software
