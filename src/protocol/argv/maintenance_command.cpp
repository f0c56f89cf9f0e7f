#include "protocol/argv/maintenance_command.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace vss::protocol {

namespace {
constexpr std::array<std::string_view, 14> WORDS = {
    "list",   "status",  "install", "hold",    "release", "software", "rollback",
    "reinstall", "select", "backups", "restore", "adopt", "remove",   "diff",
};
// In MaintenanceWord order.
constexpr std::array<std::string_view, 14> SYNOPSES = {
    "",
    "--target <dir>",
    "<setup> --target <dir>",
    "--backup <ref> [--reason <why>] --target <dir>",
    "--backup <ref> --target <dir>",
    "--prefix <dir>",
    "--to <version> --prefix <dir>",
    "--target <dir>",
    "<setup> --target <dir>",
    "--target <dir>",
    "[--backup <ref>] --target <dir>",
    "--target <dir>",
    "--target <dir>",
    "--target <dir>",
};

// The order of the usage text.
constexpr std::array<std::string_view, 14> USAGE_ORDER = {
    "list", "status", "install", "select", "reinstall", "diff", "backups",
    "restore", "hold", "release", "remove", "adopt", "software", "rollback",
};
constexpr std::size_t USAGE_WORD_COLUMN = 10;
}  // namespace

std::optional<MaintenanceWord> classify_maintenance_word(std::string_view word) {
    for (std::size_t i = 0; i < WORDS.size(); ++i) {
        if (WORDS[i] == word) return static_cast<MaintenanceWord>(i);
    }
    return std::nullopt;
}

std::string_view maintenance_word_text(MaintenanceWord word) { return WORDS[static_cast<std::size_t>(word)]; }

std::string_view maintenance_synopsis(MaintenanceWord word) { return SYNOPSES[static_cast<std::size_t>(word)]; }

std::string maintenance_usage_lines() {
    std::string lines;
    for (std::string_view text : USAGE_ORDER) {
        const std::string_view synopsis = maintenance_synopsis(*classify_maintenance_word(text));
        std::string line = "  " + std::string(text);
        if (!synopsis.empty()) {
            line.resize(2 + USAGE_WORD_COLUMN, ' ');
            line += synopsis;
        }
        lines += line + "\n";
    }
    return lines;
}

namespace {

using core::ProviderErrorCode;

std::unexpected<core::WireRefusal> refuse_argument(std::string detail) {
    return core::refuse(ProviderErrorCode::provider_unavailable, std::move(detail));
}

// The five options of the maintenance surface, each taking one value, each at most once.
enum class Option : std::uint8_t { target = 0, backup, prefix, to, reason };
constexpr std::array<std::string_view, 5> OPTION_WORDS = {"--target", "--backup", "--prefix", "--to", "--reason"};

struct ParsedWords {
    std::array<std::optional<std::string>, OPTION_WORDS.size()> values;
    std::vector<std::string> positional;

    std::optional<std::string>& operator[](Option option) { return values[static_cast<std::size_t>(option)]; }
};

// A person types these: any "--" word is a flag, never a value (the wire is laxer).
bool looks_like_flag(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

// The option a word names, and the value it carries after "=" when it is written so.
struct NamedOption {
    Option option;
    std::optional<std::string> inline_value;
};
std::optional<NamedOption> named_option(std::string_view word) {
    const std::size_t equals = word.starts_with("--") ? word.find('=') : std::string_view::npos;
    const std::string_view name = word.substr(0, equals);
    auto found = std::find(OPTION_WORDS.begin(), OPTION_WORDS.end(), name);
    if (found == OPTION_WORDS.end()) return std::nullopt;
    NamedOption named{static_cast<Option>(found - OPTION_WORDS.begin()), std::nullopt};
    if (equals != std::string_view::npos) named.inline_value = std::string(word.substr(equals + 1));
    return named;
}

// Whether the option at words[i] takes the next word as its value.
bool takes_next_word(const NamedOption& named, std::span<const std::string> words, std::size_t i) {
    return !named.inline_value && i + 1 < words.size() && !looks_like_flag(words[i + 1]);
}

std::unexpected<core::WireRefusal> not_an_option(std::string_view word, MaintenanceWord command) {
    const std::string text(maintenance_word_text(command));
    const std::string_view synopsis = maintenance_synopsis(command);
    return refuse_argument(std::string(word) + " is not an option of " + text + "; " + text +
                           (synopsis.empty() ? " takes no options" : " takes " + std::string(synopsis)));
}

core::WireResult<ParsedWords> read_words(MaintenanceWord command, std::span<const std::string> words) {
    ParsedWords parsed;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (auto named = named_option(word)) {
            const std::string_view name = OPTION_WORDS[static_cast<std::size_t>(named->option)];
            if (!named->inline_value && !takes_next_word(*named, words, i)) {
                return refuse_argument(std::string(name) + " has no value");
            }
            std::optional<std::string>& value = parsed[named->option];
            if (value) return refuse_argument(std::string(name) + " was given twice");
            value = named->inline_value ? std::move(*named->inline_value) : words[++i];
        } else if (word.starts_with("-")) {
            return not_an_option(word, command);
        } else {
            parsed.positional.push_back(word);
        }
    }
    return parsed;
}

bool accepts(MaintenanceWord word, Option option) {
    using W = MaintenanceWord;
    switch (option) {
        case Option::target: return true;
        case Option::backup: return word == W::hold || word == W::release || word == W::restore;
        case Option::prefix: return word == W::software || word == W::rollback;
        case Option::to: return word == W::rollback;
        case Option::reason: return word == W::hold;
    }
    return false;
}

core::WireResult<void> require_accepted_options(MaintenanceWord word, ParsedWords& parsed) {
    for (Option option : {Option::backup, Option::prefix, Option::to, Option::reason}) {
        if (parsed[option] && !accepts(word, option)) {
            return not_an_option(OPTION_WORDS[static_cast<std::size_t>(option)], word);
        }
    }
    return {};
}

}  // namespace

core::WireResult<void> require_no_positional(std::string_view command, std::size_t positional_count) {
    if (positional_count > 0) return refuse_argument(std::string(command) + " takes no setup name");
    return {};
}

core::WireResult<std::string> require_target_option(const std::optional<std::string>& target, std::string_view command) {
    if (!target) return refuse_argument(std::string(command) + " requires --target <absolute-directory>");
    return *target;
}

core::WireResult<std::string> require_prefix_option(const std::optional<std::string>& prefix, std::string_view command) {
    if (!prefix) return refuse_argument(std::string(command) + " requires --prefix <absolute-directory>");
    return *prefix;
}

core::WireResult<std::string> require_one_setup_name(std::span<const std::string> positional, std::string_view command) {
    if (positional.empty()) {
        return refuse_argument(std::string(command) + " requires a setup name; run `list` to see them");
    }
    if (positional.size() > 1) return refuse_argument(std::string(command) + " takes one setup name");
    return positional.front();
}

bool asks_for_maintenance_help(std::span<const std::string> words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (is_help(words[i])) return true;
        if (auto named = named_option(words[i]); named && takes_next_word(*named, words, i)) ++i;
    }
    return false;
}

core::WireResult<MaintenanceCommand> parse_maintenance_command_line(std::span<const std::string> words) {
    const std::string& text = words.front();
    auto word = classify_maintenance_word(text);
    if (!word) return refuse_argument(text + " is not a maintenance command");
    VSS_TRY(ParsedWords parsed, read_words(*word, words.subspan(1)));
    VSS_TRY_VOID(require_accepted_options(*word, parsed));

    MaintenanceCommand command{*word, {}, {}, {}, {}, {}, {}};
    using W = MaintenanceWord;
    switch (*word) {
        case W::list: {
            VSS_TRY_VOID(require_no_positional(text, parsed.positional.size()));
            break;
        }
        case W::install:
        case W::select: {
            VSS_TRY(command.target, require_target_option(parsed[Option::target], text));
            VSS_TRY(command.setup_name, require_one_setup_name(parsed.positional, text));
            break;
        }
        case W::software:
        case W::rollback: {
            VSS_TRY_VOID(require_no_positional(text, parsed.positional.size()));
            VSS_TRY(command.prefix, require_prefix_option(parsed[Option::prefix], text));
            command.version = std::move(parsed[Option::to]);
            break;
        }
        default: {  // every other command names a target
            VSS_TRY_VOID(require_no_positional(text, parsed.positional.size()));
            VSS_TRY(command.target, require_target_option(parsed[Option::target], text));
            command.backup = std::move(parsed[Option::backup]);
            command.reason = std::move(parsed[Option::reason]);
            break;
        }
    }
    return command;
}

}  // namespace vss::protocol
