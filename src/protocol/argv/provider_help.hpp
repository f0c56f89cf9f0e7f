#pragma once
// What each provider command takes: its summary, its required flags in the order they are
// checked and reported, and its optional flags with their help lines. The parser checks the
// required flags from here, and the help text is printed from here.

#include <span>
#include <string>
#include <string_view>

#include "protocol/argv/provider_command.hpp"

namespace vss::protocol {

struct OptionalFlag {
    std::string_view flag;
    std::string_view help;
};

struct ProviderCommandFlags {
    std::string_view summary;
    std::span<const std::string_view> required;
    std::span<const OptionalFlag> optional;
};

const ProviderCommandFlags& provider_command_flags(ProviderCommand command);

// The command word, its summary, then the "Required:" and "Optional:" sections where the
// command has such flags.
std::string provider_help_text(ProviderCommand command);

}  // namespace vss::protocol
