#pragma once
// The rule for every relative path kept in a durable record (provider state, slot
// records, native snapshots).

#include <string_view>

#include "core/error/provider_error.hpp"

namespace vss::core {

// Accepted when not empty, free of backslashes and NUL bytes, and every piece between
// "/" is non-empty and neither "." nor "..". Otherwise "invalid relative path in a
// durable record: {}" (integrity_mismatch).
Result<void> validate_durable_relative_path(std::string_view text);

}  // namespace vss::core
