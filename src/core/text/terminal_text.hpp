#pragma once
// Text from outside (a name on disk, a bundle, an argument) as a terminal may show it:
// nothing in it can move the cursor, retitle the window or forge a line.

#include <string>
#include <string_view>

namespace vss::core::text {

// `text` with each control character (C0, DEL, C1) and each byte that is not part of valid
// UTF-8 shown as `\xHH`, a newline as `\n` and a tab as `\t`; everything else, a backslash
// included, as it is.
std::string escaped_for_terminal(std::string_view text);

}  // namespace vss::core::text
