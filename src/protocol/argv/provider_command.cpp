#include "protocol/argv/provider_command.hpp"

#include <array>

namespace vss::protocol {

namespace {
constexpr std::array<std::string_view, 7> WORDS = {
    "provider-info", "validate-bundle", "plan-operation", "apply-operation", "recover-operation", "status", "launch",
};
}  // namespace

std::optional<ProviderCommand> classify_provider_command(std::string_view word) {
    for (std::size_t i = 0; i < WORDS.size(); ++i) {
        if (WORDS[i] == word) return static_cast<ProviderCommand>(i);
    }
    return std::nullopt;
}

std::string_view provider_command_word(ProviderCommand command) { return WORDS[static_cast<std::size_t>(command)]; }

core::WireResult<ProviderParse> parse_provider_command_line(std::span<const std::string> words) {
    const std::string& word = words.front();
    auto command = classify_provider_command(word);
    if (!command) {
        return core::refuse(core::ProviderErrorCode::provider_unavailable,
                            word + " is not a provider protocol v3 command");
    }
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        "the " + word + " command line cannot be read by this build yet");
}

}  // namespace vss::protocol
