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

    friend bool operator==(const MaintenanceCommand&, const MaintenanceCommand&) = default;
};

// The checks the parse builds a command with; each names the command word in its refusal.
core::WireResult<void> require_no_positional(std::string_view command, std::size_t positional_count);
core::WireResult<std::string> require_target_option(const std::optional<std::string>& target, std::string_view command);
core::WireResult<std::string> require_prefix_option(const std::optional<std::string>& prefix, std::string_view command);
core::WireResult<std::string> require_one_setup_name(std::span<const std::string> positional, std::string_view command);

// `words` starts with the command word. Options a command does not accept are refused, so
// only the fields of its word are ever filled. An option's value follows it as the next
// word, or after "=" in the same word ("--target=/t"). A word beginning with "-" that is
// no option of the command is refused as "{word} is not an option of {command}; {command}
// takes {synopsis}".
core::WireResult<MaintenanceCommand> parse_maintenance_command_line(std::span<const std::string> words);

// Whether the line (starting with the command word) asks for the usage text: "--help" or
// "-h" standing as a word of its own, not as an option's value. It wins over every error
// of the line.
bool asks_for_maintenance_help(std::span<const std::string> words);

// What a command takes, as the usage text writes it ("[--backup <ref>] --target <dir>");
// empty for list.
std::string_view maintenance_synopsis(MaintenanceWord word);

// The usage text's lines of the maintenance commands, one a command in the order the
// usage shows them: two spaces, the word padded to ten characters, its synopsis.
std::string maintenance_usage_lines();

}  // namespace vss::protocol
