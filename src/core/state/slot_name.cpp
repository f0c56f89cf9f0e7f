/*
 * Accepts a slot name by length, prefix and digits.
 */
#include "core/state/slot_name.hpp"

#include <string>

namespace vss::core {

bool is_slot_name(std::string_view text) {
    // 17 is the 5 characters of "slot-" plus 12 digits: slot-000000000042 passes, slot-42 does
    // not.
    if (text.size() != 17 || !text.starts_with("slot-")) return false;
    for (char c : text.substr(5)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

Result<void> validate_slot_name(std::string_view text) {
    if (is_slot_name(text)) return {};
    return fail(ProviderErrorKind::integrity_mismatch, std::string(text) + " is not a backup reference");
}

}  // namespace vss::core
