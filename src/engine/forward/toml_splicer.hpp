#pragma once
// The top-level splicer of TOML documents: it finds every root item of a document by the
// decoded name of its first key and cuts or pastes the original bytes, so that every byte
// outside an edited item stays as it was. It reads the four string kinds (so a line
// "[K]" inside a multi-line string is no header), arrays over several lines with their
// comments, quoted and escaped keys, blanks around dots, a byte order mark and CRLF line
// ends. It trusts the TOML library to have accepted the text and proves nothing itself:
// the caller checks every result.
//
// A root item K is the whole entry: every key/value line of the root section (before the
// first header) whose first key is K (`K = value`, inline tables and arrays included, and
// each dotted `K.x = value`), and every `[K]`, `[K.x…]` or `[[K…]]` header with the lines
// beneath it up to the next header, wherever it stands.
//
// Layout rules:
// - A piece of an item takes the comment lines directly above it (no blank line between)
//   along when it is removed or copied; a comment separated by a blank line stays. A
//   table's piece ends where the next header's piece begins.
// - A removed piece at the end of the document takes one blank line above it along (the
//   one an appended table brings), and keeps the document's choice of a final newline. A
//   removed piece with a blank line (or the document's start) above and a blank line
//   below leaves one of the two.
// - A replaced item is written where it stood: its key/value lines where its first
//   key/value line stood, its tables where its first table stood. A new item's key/value
//   lines go after the last key/value line of the root section (or, without one, above
//   the first header with a blank line after them, or at the end); its tables go at the
//   end of the document, one blank line before them.
// - Copied lines keep their text; their line ends take the document's newline style when
//   all its line ends are alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vss::engine {

// Whether `c` may stand in a bare key (A-Z, a-z, 0-9, "_", "-"), for every reader of TOML
// text here.
inline bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct TomlOwnedItem {
    std::string_view key;
    std::string_view desired;  // the document that holds the item
};

// The document with each `withdrawn` item removed (absent ones are skipped; the owned
// item is replaced where it stands rather than removed), then the owned item copied in.
// None when a text cannot be scanned or the desired document holds no such item.
std::optional<std::string> splice_toml(std::string_view current, const std::vector<std::string>& withdrawn,
                                       std::optional<TomlOwnedItem> owned);

}  // namespace vss::engine
