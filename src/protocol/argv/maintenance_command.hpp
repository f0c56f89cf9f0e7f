#pragma once
// The fourteen maintenance commands and the parsed form of one of them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/wire_refusal.hpp"

namespace vss::protocol {

enum class MaintenanceWord : std::uint8_t {
    list = 0,
    status,
    install,
    hold,
    release,
    software,
    rollback,
    reinstall,
    select,
    backups,
    restore,
    adopt,
    remove,
    diff,
};

std::optional<MaintenanceWord> classify_maintenance_word(std::string_view word);
std::string_view maintenance_word_text(MaintenanceWord word);

// One parsed maintenance command: the texts as typed. Which fields a command carries is
// fixed by its word (setup name: install, select; backup: hold, release, restore; reason:
// hold; prefix: software, rollback; version: rollback; target: every other command).
struct MaintenanceCommand {
    MaintenanceWord word;
    std::string target;
    std::string setup_name;
    std::optional<std::string> backup;
    std::optional<std::string> reason;
    std::string prefix;
    std::optional<std::string> version;  // --to
};

// `words` starts with the command word.
core::WireResult<MaintenanceCommand> parse_maintenance_command_line(std::span<const std::string> words);

}  // namespace vss::protocol
