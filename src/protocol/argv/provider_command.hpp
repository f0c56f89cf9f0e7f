#pragma once
// The seven commands of the provider protocol and the parsed request of one of them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/wire_refusal.hpp"

namespace vss::protocol {

enum class ProviderCommand : std::uint8_t {
    provider_info = 0,
    validate_bundle,
    plan_operation,
    apply_operation,
    recover_operation,
    status,
    launch,
};

std::optional<ProviderCommand> classify_provider_command(std::string_view word);
std::string_view provider_command_word(ProviderCommand command);

struct ProviderRequest {
    ProviderCommand command;
};

// The per-command help text, printed instead of running the command.
struct ProviderHelp {
    std::string text;
};

using ProviderParse = std::variant<ProviderHelp, ProviderRequest>;

// `words` starts with the command word.
core::WireResult<ProviderParse> parse_provider_command_line(std::span<const std::string> words);

}  // namespace vss::protocol
