#pragma once
// What a TOML library tells about a document: whether it parses, whether a root item is a
// table, and whether an edited document holds exactly what was meant. The library
// (toml++) is used here and nowhere else, with exceptions off; it never edits a text: the
// splicer does that on the original bytes. A text holding a non-ASCII character outside
// its strings and comments is not TOML and does not parse; the library never sees it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vss::engine {

// The text as the library is given it, or none when it is refused before the library reads
// it: a non-ASCII character outside strings and comments (a byte order mark at the start
// aside), where a quote opens a string only where TOML lets a key or a value begin. Inside
// a multi-line basic string, a non-ASCII character after a backslash is refused, and the
// first one after the white space a line-ending backslash trims is handed over as its
// \U escape; everything else is handed over as it is.
std::optional<std::string> toml_library_text(std::string_view text);

// Whether the text is a TOML document (an empty text is an empty one).
bool toml_document_parses(std::string_view text);

// The root item named `key` in a form that two items share exactly when they hold the
// same values (as toml_edit_matches compares them, layout aside); none when the text does
// not parse or holds no such item.
std::optional<std::string> toml_root_item_form(std::string_view text, std::string_view key);

// Whether the document's root holds an item named `key` that is a table: a table made by
// a header, by dotted keys or by sub-table headers, or an inline table (not a plain value,
// an array, nor an array of tables). False when the text does not parse.
bool toml_root_item_is_table(std::string_view text, std::string_view key);

// The post-check of an edit: `result` parses, and its root equals the root of `current`
// without the `withdrawn` items and, when `owned_key` is given, with the item of that
// name equal to the one of `desired`. Values are compared exactly (floating-point numbers
// by their bits, so a NaN equals itself); table order and layout are not compared.
bool toml_edit_matches(std::string_view current, std::string_view result, const std::vector<std::string>& withdrawn,
                       const std::string* owned_key, std::string_view desired);

}  // namespace vss::engine
