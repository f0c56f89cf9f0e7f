#pragma once
// UTF-8 checks and conversions shared by the JSON module and every place that turns a
// file-system name into text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vss::core::json {

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or 0 where
// the bytes there are ill-formed (the Unicode standard's table of well-formed sequences).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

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

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(std::uint32_t code_point);

// Valid UTF-8 text without the white space at both ends.
std::string_view trim_white_space(std::string_view text);

// The words of valid UTF-8 text: the runs between white space, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace vss::core::json
