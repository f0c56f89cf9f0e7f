#pragma once
// How a bundle refusal writes a name, path or character it found: quoted, with every
// character that would hide or fake something (a quotation mark, a line break, a control
// or an invisible character) written as an escape, so the message shows exactly what the
// archive or manifest holds.

#include <string>
#include <string_view>

namespace vss::protocol {

// Between double quotation marks; `"` and `\` get a backslash; tab, carriage return, line
// feed and NUL are \t, \r, \n, \0; other control and unprintable characters \u{hex} in
// lower-case digits; everything else unchanged. Ill-formed UTF-8 shows as \u{fffd}.
std::string quoted_form(std::string_view text);

// One character (UTF-8) between apostrophes, escaped the same way except that `"` stays
// as it is and `'` gets a backslash.
std::string quoted_char_form(std::string_view character);

}  // namespace vss::protocol
