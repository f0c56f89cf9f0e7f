#pragma once
// What a structured contribution is made of before it is spliced into a shared file: the
// format a path's extension selects, the rule every owned or recorded key obeys, the text
// rules (at most 4 MiB of UTF-8), and the insertable value tree read from a JSON document.
//
// Every refusal here is the binding refusal ("forward configuration requires the original
// bound plan and unchanged owned state", stale): a contribution that does not fit is one
// that was not bound.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace vss::engine {

inline constexpr std::string_view FORWARD_BINDING_REFUSAL =
    "forward configuration requires the original bound plan and unchanged owned state";

inline constexpr std::size_t CONTRIBUTION_MAX_TEXT_BYTES = 4'194'304;
inline constexpr std::size_t CONTRIBUTION_MAX_RECORDED_KEYS = 2000;
inline constexpr std::size_t CONTRIBUTION_MAX_KEY_BYTES = 255;
inline constexpr std::size_t CONTRIBUTION_MAX_DEPTH = 128;
inline constexpr std::size_t CONTRIBUTION_MAX_VALUES = 20'000;

inline constexpr std::string_view TOML_PARSER_ID = "toml/1";
inline constexpr std::string_view JSON_PARSER_ID = "json/1";

std::unexpected<core::WireRefusal> binding_refusal();

// The three file formats a contribution can be made to.
enum class ContributionFormat : std::uint8_t { toml, json, jsonc };

// The format of a relative path by the extension of its last component (the text after
// its last "." when that dot is not the name's first character; exact and case-sensitive):
// "toml", "json" or "jsonc". None for anything else, for a name without such a dot, and
// for a last component that is empty, "." or "..".
std::optional<ContributionFormat> contribution_format(std::string_view relative);
std::string_view parser_id_of(ContributionFormat format);

// 1 to 255 bytes of UTF-8, no code point below U+0020 and none from U+007F to U+009F.
core::WireResult<void> validate_ownership_key(std::string_view key);

// The bytes as text: at most 4 MiB and UTF-8.
core::WireResult<std::string_view> read_contribution_text(std::string_view bytes);

// The insertable value tree: numbers keep their source spelling, object members keep
// document order and have unique names.
struct ContributionMember;
struct ContributionValue {
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::string text;  // a number's source text, or a string's decoded text
    std::vector<ContributionValue> elements;
    std::vector<ContributionMember> members;

    friend bool operator==(const ContributionValue& a, const ContributionValue& b);
};
struct ContributionMember {
    std::string name;
    ContributionValue value;
    friend bool operator==(const ContributionMember& a, const ContributionMember& b);
};

// The value of the first member named `key` byte for byte, or none.
const ContributionValue* find_contribution_member(const std::vector<ContributionMember>& members,
                                                  std::string_view key);

// The value in a form two values share exactly when they are equal (==): each value
// tagged by its kind, texts and counts length-prefixed, members in document order.
std::string contribution_value_form(const ContributionValue& value);

// Converts one parsed value whose spans (the reader's, in document order) start at
// `*span`, which is moved past it and all it contains. `count` is the running number of
// values; more than `max_values`, a depth beyond 128 or a member name twice in one object
// is refused. Time and memory are linear in the values.
core::WireResult<ContributionValue> convert_contribution_value(const core::json::Value& value, std::size_t depth,
                                                               std::size_t& count, std::string_view source,
                                                               const std::vector<core::json::ValueSpan>& spans,
                                                               std::size_t& span,
                                                               std::size_t max_values = CONTRIBUTION_MAX_VALUES);

// The root object of a JSON text read with the options of its format (comments and
// trailing commas only for jsonc), as a value tree. A text without a value, a syntax
// error, a breach of the limits or a root that is not an object is refused. The value
// limit bounds what a merge reads (the current file, the desired document); the merge's
// own result, which may hold the values of both, is read back with none
// (`UNBOUNDED_VALUES`): its size bounds it.
inline constexpr std::size_t UNBOUNDED_VALUES = std::numeric_limits<std::size_t>::max();
core::WireResult<ContributionValue> parse_json_contribution(std::string_view text, ContributionFormat format,
                                                            std::size_t max_values = CONTRIBUTION_MAX_VALUES);

}  // namespace vss::engine
