#include "protocol/argv/maintenance_command.hpp"

#include <array>

namespace vss::protocol {

namespace {
constexpr std::array<std::string_view, 14> WORDS = {
    "list",   "status",  "install", "hold",    "release", "software", "rollback",
    "reinstall", "select", "backups", "restore", "adopt", "remove",   "diff",
};
}  // namespace

std::optional<MaintenanceWord> classify_maintenance_word(std::string_view word) {
    for (std::size_t i = 0; i < WORDS.size(); ++i) {
        if (WORDS[i] == word) return static_cast<MaintenanceWord>(i);
    }
    return std::nullopt;
}

std::string_view maintenance_word_text(MaintenanceWord word) { return WORDS[static_cast<std::size_t>(word)]; }

core::WireResult<MaintenanceCommand> parse_maintenance_command_line(std::span<const std::string> words) {
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        "the " + words.front() + " command line cannot be read by this build yet");
}

}  // namespace vss::protocol
