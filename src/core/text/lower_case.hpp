#pragma once
// Full Unicode lower-casing (ICU, root locale): the default mappings of the Unicode
// standard, one-to-many included, with the final-sigma rule. This is lower-casing, not
// case folding: "ß" stays "ß".

#include <string>
#include <string_view>

namespace vss::core {

// `utf8` must be valid UTF-8. Should ICU fail anyway, the text comes back unchanged.
std::string unicode_lower(std::string_view utf8);

}  // namespace vss::core
