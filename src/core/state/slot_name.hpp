#pragma once
// The name rule of backup slots in every durable record: "slot-" and twelve ASCII digits.

#include <string_view>

#include "core/error/provider_error.hpp"

namespace vss::core {

bool is_slot_name(std::string_view text);

// Refuses anything else with "{} is not a backup reference" (integrity_mismatch).
Result<void> validate_slot_name(std::string_view text);

}  // namespace vss::core
