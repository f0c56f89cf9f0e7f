#pragma once
// The flags of one provider command line as they were read, before any command judged them.
// Commands take what they accept out of the map; whatever is left afterwards is exactly what
// the command does not accept, and is refused by name.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/wire_refusal.hpp"

namespace vss::protocol {

struct ProviderFlagMap {
    // "--json", "--cancel", "--prepare" as given, each at most once.
    std::vector<std::string> switches;
    // Every other "--" word with its values in the order given; ordered by the word's bytes,
    // so the first leftover is the one that sorts first.
    std::map<std::string, std::vector<std::string>, std::less<>> options;
    // The words after the first bare "--", verbatim.
    std::vector<std::string> forwarded;
};

// Reads flag words (the words between the command word and the first bare "--") into
// `map`. A switch given twice, an option without a value, a second value of any option but
// "--software-artifact", and a word that is not a flag are refused.
core::WireResult<void> read_provider_flags(std::span<const std::string> words, ProviderFlagMap& map);

// Removes the option and returns its first value; "{name} is required" when absent.
core::WireResult<std::string> require_option(ProviderFlagMap& map, std::string_view name);

// Removes the first switch equal to `name`; whether there was one.
bool argv_remove_option(ProviderFlagMap& map, std::string_view name);

// Whether `name` was given, without consuming it: "--json" among the switches, every other
// name among the options.
bool argv_has_flag(const ProviderFlagMap& map, std::string_view name);

// Removes the option and returns all its values in order, or nothing when it was not given.
std::optional<std::vector<std::string>> argv_take_values(ProviderFlagMap& map, std::string_view name);

// Removes the option and returns its first value, or nothing when it was not given.
std::optional<std::string> argv_take_value(ProviderFlagMap& map, std::string_view name);

}  // namespace vss::protocol
