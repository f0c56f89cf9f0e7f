/*
 * Translates operation kinds to wire names and back through one table indexed by the kind's
 * number, and picks out the software operations.
 */
#include "protocol/plan/operation_kind.hpp"

#include <array>

namespace vss::protocol {

namespace {
// Position i must hold the name of the kind numbered i: reset is 5, and so is "reset" here. A
// forgotten entry still compiles and leaves an empty name at the end.
constexpr std::array<std::string_view, OPERATION_KIND_COUNT> NAMES = {
    "install",          "replace",         "backup",          "restore",
    "remove",           "reset",           "software_install", "software_update",
    "software_remove",  "launch",          "patch_instruction_region", "detach_instruction_region",
};
}  // namespace

// Indexes without a range check, so kind must be a declared enumerator.
std::string_view operation_kind_name(OperationKind kind) { return NAMES[static_cast<std::size_t>(kind)]; }

std::optional<OperationKind> parse_operation_kind(std::string_view word) {
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        if (NAMES[i] == word) return static_cast<OperationKind>(i);
    }
    return std::nullopt;
}

bool is_software_operation(OperationKind kind) {
    return kind == OperationKind::software_install || kind == OperationKind::software_update ||
           kind == OperationKind::software_remove;
}

}  // namespace vss::protocol
