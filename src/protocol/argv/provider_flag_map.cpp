#include "protocol/argv/provider_flag_map.hpp"

#include <algorithm>
#include <array>

namespace vss::protocol {

namespace {

using core::ProviderErrorCode;

constexpr std::array<std::string_view, 3> SWITCHES = {"--json", "--cancel", "--prepare"};

// The one option that may be given more than once: one file per planned artifact.
constexpr std::string_view REPEATABLE_OPTION = "--software-artifact";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A following word is taken as a value unless it looks like a flag: "--" then a letter.
// So "--1" and "---x" are values, "--json" is not.
bool looks_like_flag(std::string_view word) {
    return word.size() > 2 && word.starts_with("--") && is_ascii_letter(word[2]);
}

bool is_provider_switch(std::string_view word) {
    return std::find(SWITCHES.begin(), SWITCHES.end(), word) != SWITCHES.end();
}

}  // namespace

core::WireResult<void> read_provider_flags(std::span<const std::string> words, ProviderFlagMap& map) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.size() < 2 || !word.starts_with("--")) {
            return core::refuse(ProviderErrorCode::provider_unavailable, word + " is not a flag");
        }
        if (is_provider_switch(word)) {
            if (std::find(map.switches.begin(), map.switches.end(), word) != map.switches.end()) {
                return core::refuse(ProviderErrorCode::provider_unavailable, word + " was given twice");
            }
            map.switches.push_back(word);
            continue;
        }
        if (i + 1 == words.size() || looks_like_flag(words[i + 1])) {
            return core::refuse(ProviderErrorCode::provider_unavailable, word + " has no value");
        }
        std::vector<std::string>& values = map.options[word];
        if (!values.empty() && word != REPEATABLE_OPTION) {
            return core::refuse(ProviderErrorCode::provider_unavailable, word + " was given twice");
        }
        values.push_back(words[++i]);
    }
    return {};
}

core::WireResult<std::string> require_option(ProviderFlagMap& map, std::string_view name) {
    auto value = argv_take_value(map, name);
    if (!value) return core::refuse(ProviderErrorCode::provider_unavailable, std::string(name) + " is required");
    return std::move(*value);
}

bool argv_remove_option(ProviderFlagMap& map, std::string_view name) {
    auto found = std::find(map.switches.begin(), map.switches.end(), name);
    if (found == map.switches.end()) return false;
    map.switches.erase(found);
    return true;
}

bool argv_has_flag(const ProviderFlagMap& map, std::string_view name) {
    if (name == "--json") return std::find(map.switches.begin(), map.switches.end(), name) != map.switches.end();
    return map.options.find(name) != map.options.end();
}

std::optional<std::vector<std::string>> argv_take_values(ProviderFlagMap& map, std::string_view name) {
    auto found = map.options.find(name);
    if (found == map.options.end()) return std::nullopt;
    std::vector<std::string> values = std::move(found->second);
    map.options.erase(found);
    return values;
}

std::optional<std::string> argv_take_value(ProviderFlagMap& map, std::string_view name) {
    auto values = argv_take_values(map, name);
    if (!values || values->empty()) return std::nullopt;
    return std::move(values->front());
}

}  // namespace vss::protocol
