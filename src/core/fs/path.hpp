#pragma once
// Lexical path handling: components, parent, file name, joining. Nothing here touches the
// file system, and paths are bytes (they need not be valid UTF-8).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vss::core {

// The pieces of a path as paths are compared: "/" for a leading root, then each piece
// between separators. Repeated separators, a trailing separator and "." pieces are
// dropped, except a "." that begins a relative path.
std::vector<std::string_view> path_components(std::string_view path);

// The path rebuilt from its components, so that two spellings of one path compare equal
// ("/a//b/" and "/a/./b" both give "/a/b").
std::string normalized_path(std::string_view path);

// Everything but the last component; none for an empty path or the root alone. The
// parent of a bare name is "" (the working directory).
std::optional<std::string> parent_path(std::string_view path);

// The last component when it is a plain name (not "/", "." or "..").
std::optional<std::string> file_name(std::string_view path);

// `relative` appended to `base` with one separator between them.
std::string join_path(std::string_view base, std::string_view relative);

// True when `path` lies below `ancestor` as texts: `ancestor` followed by "/" is a prefix
// of `path`. Equal paths do not lie below each other.
bool lies_below(std::string_view path, std::string_view ancestor);

// The refusal of an entry whose name is not UTF-8, which no record, journal or answer can
// hold: "{path} has a name that is not UTF-8, which this program cannot record; rename it
// or move it elsewhere, then run this again", the path shown escaped.
std::string unrecordable_name_message(std::string_view path);

// The components of `path` after those of `root`, or none when the components of `root`
// are not a prefix of those of `path`.
std::optional<std::vector<std::string_view>> components_below(std::string_view root, std::string_view path);

}  // namespace vss::core
