#pragma once
// UTF-8 checks and conversions shared by the JSON module and every place that turns a
// file-system name into text.

#include <cstdint>
#include <string>
#include <string_view>

namespace vss::core::json {

bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence by U+FFFD, one replacement per maximal ill-formed
// subpart, as the Unicode standard recommends; valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value (no surrogates).
void append_utf8(std::string& out, std::uint32_t code_point);

// Compares two UTF-8 texts as sequences of UTF-16 code units (the canonical key order).
// Negative, zero or positive like strcmp.
int compare_utf16(std::string_view a, std::string_view b);

// The number of characters (code points) of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace vss::core::json
