#pragma once
// The twelve operations of the protocol, by number and wire name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vss::protocol {

enum class OperationKind : std::uint8_t {
    install = 0,
    replace,
    backup,
    restore,
    remove,
    reset,
    software_install,
    software_update,
    software_remove,
    launch,
    patch_instruction_region,
    detach_instruction_region,
};

inline constexpr std::size_t OPERATION_KIND_COUNT = 12;

std::string_view operation_kind_name(OperationKind kind);
// Exact, case-sensitive match against the wire names.
std::optional<OperationKind> parse_operation_kind(std::string_view word);

bool is_software_operation(OperationKind kind);

}  // namespace vss::protocol
