#pragma once
// Text from outside (a bundle, a name on disk, a stamp, an argument) as the terminal is
// shown it: nothing in it can move the cursor, retitle or clear the screen, ring the bell
// or start a line of its own.

#include <string>
#include <string_view>

namespace vss::core::text {

// The text with each byte a terminal would act on or could not show written as `\xHH`
// (two lower-case hexadecimal digits): the C0 controls (line feed and tab included), DEL,
// each byte of a C1 control (U+0080 to U+009F, `\xc2\x80` to `\xc2\x9f`), and each byte
// that does not belong to well-formed UTF-8. Every other character, and so plain ASCII and
// UTF-8 text, comes back unchanged. Escaping twice is escaping once: a refusal may name a
// path it has escaped already and is then printed through this function again, and the
// person must see `\xHH`, not `\x5cxHH`. A backslash is kept as it is, so a name that
// holds `\x41` itself reads as an escaped byte; it shows nothing a terminal acts on.
std::string escaped_for_terminal(std::string_view text);

// One word of a command line printed for a person to run: shell-quoted (so that spaces and
// quotes paste back as the same word), then escaped as above.
std::string shell_word_for_terminal(std::string_view word);

}  // namespace vss::core::text
