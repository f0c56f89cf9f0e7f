/*
 * Checks the step below the commands: read_provider_flags sorts words into switches and options
 * with values, and helpers then take entries out of that map. Taking removes, so a command can
 * tell what was left over. The byte count reader, which turns option text into a number, is
 * checked on its own.
 */
#include "protocol/argv/provider_flag_map.hpp"

#include <gtest/gtest.h>

#include "protocol/argv/option_readers.hpp"

namespace vss::protocol::provider_flag_map_test {
namespace {

// The map is filled through the reference. After a refusal the test is marked as failed and the
// map is returned as far as it was filled.
ProviderFlagMap read(std::vector<std::string> words) {
    ProviderFlagMap map;
    auto read = read_provider_flags(words, map);
    EXPECT_TRUE(read) << read.error().display();
    return map;
}

TEST(ProviderFlagMap, KeepsSwitchesInOrderAndOptionsByTheirBytes) {
    // Switches keep the order typed, while options come out sorted by byte: "--Zeta" precedes
    // "--alpha" because 'Z' is 0x5A and 'a' is 0x61. The values of a repeated option stay in typed
    // order, "b" before "a".
    auto map = read({"--prepare", "--zeta", "1", "--json", "--Zeta", "--1", "--alpha", "---x", "--software-artifact",
                     "b", "--software-artifact", "a"});
    EXPECT_EQ(map.switches, (std::vector<std::string>{"--prepare", "--json"}));
    std::vector<std::pair<std::string, std::vector<std::string>>> options(map.options.begin(), map.options.end());
    // A value may begin with "--" when no letter follows.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"--Zeta", {"--1"}}, {"--alpha", {"---x"}}, {"--software-artifact", {"b", "a"}}, {"--zeta", {"1"}}};
    EXPECT_EQ(options, expected);
}

TEST(ProviderFlagMap, HelpersTakeWhatTheyNameAndLeaveTheRest) {
    // The checks share this one map and their order matters, since each take changes what the next
    // call sees.
    auto map = read({"--json", "--cancel", "--target", "/t", "--software-artifact", "a", "--software-artifact", "b"});
    EXPECT_TRUE(argv_has_flag(map, "--json"));
    EXPECT_TRUE(argv_has_flag(map, "--target"));
    EXPECT_FALSE(argv_has_flag(map, "--cancel"));  // switches other than --json are not looked for
    EXPECT_FALSE(argv_has_flag(map, "--plan"));

    EXPECT_TRUE(argv_remove_option(map, "--cancel"));
    EXPECT_FALSE(argv_remove_option(map, "--cancel"));
    EXPECT_EQ(map.switches, (std::vector<std::string>{"--json"}));

    EXPECT_EQ(require_option(map, "--target"), "/t");
    // The first call consumed the value, so the same option now counts as missing.
    EXPECT_EQ(require_option(map, "--target").error().display(), "provider_unavailable: --target is required");
    EXPECT_EQ(argv_take_values(map, "--software-artifact"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(argv_take_values(map, "--software-artifact"), std::nullopt);
    EXPECT_TRUE(map.options.empty());
}

TEST(DecimalByteCount, AcceptsDigitsWithOnePlusWithin64Bits) {
    // 18446744073709551616 is 2^64, one too many, and must be refused instead of wrapping to 0.
    // "007" is decimal 7 and not octal, and a sign needs at least one digit after it.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 0},
        {"+12", 12},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal_byte_count(text), value) << '"' << text << '"';
}

}  // namespace
}  // namespace vss::protocol::provider_flag_map_test
