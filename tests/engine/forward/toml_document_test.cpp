#include "engine/forward/toml_document.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vss::engine::toml_document_test {
namespace {

// What the scanner hands the library, for texts where its answer is not the library's:
// a quote where no key or value may begin opens no string, so a "#" after it begins a
// comment whatever follows; a character after a line-ending backslash's white space is
// handed over as its escape.
TEST(TomlScanner, HandsTheLibraryTheTextItMayRead) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> handed;
    };
    const Case cases[] = {
        {"a quote after a value, then a comment", "a = 1' # x'\u00e9\n", "a = 1' # x'\u00e9\n"},
        {"a quote after a key, then a comment", "k\"#\"\u00e9 = 1\n", "k\"#\"\u00e9 = 1\n"},
        {"a quote after a header, then a comment", "[t]'#'\u00e9\n", "[t]'#'\u00e9\n"},
        {"a quote after a closed string, then a comment", "a = 'x' \"#\"\u00e9\n", "a = 'x' \"#\"\u00e9\n"},
        {"the same quotes opening strings", "a = '#'\u00e9\n", std::nullopt},
        {"a string opened as an array element", "a = [1, '#']\u00e9\n", std::nullopt},
        {"a trimmed line end before a non-ASCII character", "d = \"\"\"\\\n   \u00e9crit\"\"\"\n",
         "d = \"\"\"\\\n   \\U000000E9crit\"\"\"\n"},
        {"a byte order mark at the start", "\xEF\xBB\xBF" "a = 1\n", "\xEF\xBB\xBF" "a = 1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(toml_library_text(c.text), c.handed) << c.what;
}

}  // namespace
}  // namespace vss::engine::toml_document_test
