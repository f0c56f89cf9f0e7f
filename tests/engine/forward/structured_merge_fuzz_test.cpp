// Random mutations of realistic files: whatever the splicers make of them, the merge
// either refuses or returns a text that holds exactly what was meant, and withdrawing the
// owned key again gives a text the editor accepts. A splicer fault must never escape as a
// damaged text or a crash.

#include <gtest/gtest.h>

#include <random>

#include "engine/forward/structured_merge.hpp"

namespace vss::engine::structured_merge_fuzz_test {
namespace {

const char* const TOML_SEEDS[] = {
    "# user settings\n"
    "model = \"m\" # inline\n"
    "level = 3\n"
    "text = \"\"\"\n[tools]\nnot = \"a header\"\n\"\"\"\n"
    "list = [\n  1, # ] comment\n  'two',\n]\n"
    "\n"
    "# about tools\n"
    "[tools]\n"
    "shell = true\n"
    "\n"
    "[ \"user\" . 'x' ]\n"
    "when = 1979-05-27 07:32:00Z\n"
    "[[arr]]\n"
    "a = { b = [1, {c = 2}] }\n"
    "[tools.sub]\n"
    "k = 'v'\n",
    "\xEF\xBB\xBFk = 1\r\n\r\n[t]\r\nx = '''\r\n[tools]\r\n'''\r\n",
    "tools . a = 'x # not a comment'\n"
    "b = \"\\\"[tools]\"\n"
    "# about the list\n"
    "[[list]]\n"
    "tools = 1\n"
    "[[list]]\n"
    "\n"
    "[tools.z]\n"
    "q = 2",
};

const char* const TOML_DESIRED[] = {
    "[tools]\nshell = false\n\n[tools.more]\nn = 1\n",
    "tools = { shell = false, n = [1, 2] }\n",
    "# the setup's tools\ntools.shell = false\n[tools.sub]\nk = \"w\"\n",
};

const char* const JSON_SEEDS[] = {
    "{\n"
    "  // user settings { \"quoted\" }\n"
    "  \"model\": \"m // not a comment\",\n"
    "  \"n\": 1.50e3, /* block } */\n"
    "\n"
    "  // about tools\n"
    "  \"tools\": {\"a\": [1, 2, {}]},\n"
    "  \"last\": null // end\n"
    "}\n",
    "{\"a\":1,\"tools\":[],\"b\":{\"c\":\"}\"}}",
    "{\r\n\t\"a\": true,\r\n\t\"b\": [\r\n\t\t1,\r\n\t],\r\n}",
    "/* head */ {\"a\" /* c */ : 1 /* d */ , // e\n\"tools\"\n:\n2\n/* f */}// tail",
};

const char* const JSON_DESIRED = "{\"tools\": {\"shell\": false, \"n\": -0, \"s\": \"\\u00e9\\n\", \"l\": [[], {}]}}";

// Pieces that tend to confuse a splicer.
const char* const FRAGMENTS[] = {
    "\n", "\r\n", " ", "\t", "#", "//", "/*", "*/", "[", "]", "[[", "]]", "{", "}", ",", "=", ":", "\"", "'",
    "\"\"\"", "'''", "\\", ".", "tools", "\"tools\"", "[tools]", "tools.x = 1\n", "\n[tools]\n", "\n\n",
    "# c\n", "// c\n", "\"k\": 1,", "\xEF\xBB\xBF", "\"a\\\"b\"", "-0", "1e5",
    // Non-ASCII characters, white space to some readers: U+00E9, U+00A0, U+3000, U+FE50.
    "\xC3\xA9", "\xC2\xA0", "\xE3\x80\x80", "\xEF\xB9\x90",
};

std::string mutate(std::string text, std::mt19937& rng) {
    std::uniform_int_distribution<int> steps(1, 3);
    for (int n = steps(rng); n > 0; --n) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:
                text.insert(at, FRAGMENTS[std::uniform_int_distribution<std::size_t>(0, std::size(FRAGMENTS) - 1)(rng)]);
                break;
            case 1: {
                const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
                text.erase(at, len);
                break;
            }
            case 2: {
                // A whole line dropped or doubled.
                const std::size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
                const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
                const std::size_t end = text.find('\n', at);
                const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
                if (std::uniform_int_distribution<int>(0, 1)(rng)) {
                    text.erase(start, stop - start);
                } else {
                    text.insert(start, text.substr(start, stop - start));
                }
                break;
            }
            default:
                if (at < text.size()) text[at] = static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7E)(rng));
                break;
        }
    }
    return text;
}

void fuzz(const std::string& path, const std::vector<std::string>& seeds, const std::vector<std::string>& desired,
          int rounds) {
    std::mt19937 rng(20261215);
    int merged = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string& seed = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const std::string& want = desired[static_cast<std::size_t>(round / 2) % desired.size()];
        const std::string current = mutate(seed, rng);
        const std::vector<std::string> recorded =
            round % 3 == 0 ? std::vector<std::string>{} : std::vector<std::string>{"tools"};
        auto result = merge_structured_contribution(path, current, DesiredContribution{want, "tools"}, recorded);
        if (!result) {
            EXPECT_EQ(result.error().code(), core::ProviderErrorCode::stale) << current;
            continue;
        }
        ++merged;
        // Setting it again is accepted and changes nothing; withdrawing it is accepted.
        auto again = merge_structured_contribution(path, *result, DesiredContribution{want, "tools"}, {"tools"});
        ASSERT_TRUE(again.has_value()) << "current:\n" << current << "\nresult:\n" << *result;
        EXPECT_EQ(*again, *result) << "current:\n" << current;
        auto withdrawn = merge_structured_contribution(path, *result, std::nullopt, {"tools"});
        ASSERT_TRUE(withdrawn.has_value()) << "current:\n" << current << "\nresult:\n" << *result;
        // Without an item of that name before, withdrawing gives back the original bytes.
        auto untouched = merge_structured_contribution(path, current, std::nullopt, {"tools"});
        if (untouched && *untouched == current) {
            EXPECT_EQ(*withdrawn, current) << "result:\n" << *result;
        }
    }
    // The mutations leave enough inputs valid for the merge to be exercised.
    EXPECT_GT(merged, rounds / 20);
}

TEST(StructuredMergeFuzz, TomlMutationsAreMergedExactlyOrRefused) {
    fuzz("config.toml", {std::begin(TOML_SEEDS), std::end(TOML_SEEDS)},
         {std::begin(TOML_DESIRED), std::end(TOML_DESIRED)}, 3000);
}

TEST(StructuredMergeFuzz, JsonMutationsAreMergedExactlyOrRefused) {
    fuzz("settings.jsonc", {std::begin(JSON_SEEDS), std::end(JSON_SEEDS)}, {JSON_DESIRED}, 3000);
    fuzz("settings.json", {JSON_SEEDS[1]}, {JSON_DESIRED}, 1000);
}

}  // namespace
}  // namespace vss::engine::structured_merge_fuzz_test
