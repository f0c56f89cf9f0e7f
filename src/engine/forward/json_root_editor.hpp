#pragma once
// The editor of a JSON or JSON-with-comments file's root object: it withdraws root
// members and sets one, and keeps every byte outside the members it touches (comments,
// white space, member order, number spellings). It works on the byte spans of the root
// members that the JSON module's reader reports, so it reads the text by exactly the rules
// of that reader; the text must already have passed `parse_json_contribution`.
//
// Layout rules:
// - A withdrawn member that stands on its own lines goes with its whole lines, with the
//   comment lines directly above it (no blank line between) and a comment at the end of
//   its last line; a comment separated by a blank line stays. A member that shares a line
//   with others goes alone, with its comma and the blanks after it.
// - The object keeps its trailing-comma style: when the last member goes, the comma of
//   the new last member goes too, unless the object ended with a trailing comma. A .json
//   result therefore never gains a trailing comma, and no edit ever writes a comment.
// - An object left without members keeps what stood between its braces.
// - A set member that exists has its value replaced where it stands; a new one is added
//   after the last member (after a comment on that member's line), or into an object
//   without members right after the "{" (on one line) or on a line of its own after the
//   "{" line (over several lines), all its inner white space kept. An object written on
//   one line gets the value on that line, in its separator spacing; otherwise the value
//   is laid out one member or element per line, in the file's newline style, indented by
//   the indentation of the root members (two spaces when none stands on its own line).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "engine/forward/contribution_value.hpp"

namespace vss::engine {

struct OwnedMember {
    std::string_view key;
    const ContributionValue* value = nullptr;
};

// The text with each `withdrawn` member removed (absent ones are skipped), then `owned`
// set when given. A text that does not read as a root object is refused with the binding
// refusal. The caller checks the result (the edit is not its own proof).
core::WireResult<std::string> edit_json_root(std::string_view text, ContributionFormat format,
                                             const std::vector<std::string>& withdrawn,
                                             std::optional<OwnedMember> owned);

}  // namespace vss::engine
