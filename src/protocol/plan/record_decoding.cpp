/*
 * Turns JSON values into C++ values, or into a text that says what was found and what was
 * expected. The decoders share invalid_type for a value of the wrong kind, which in turn uses
 * describe_json_value to name it.
 */
#include "protocol/plan/record_decoding.hpp"

#include "core/json/writer.hpp"

namespace vss::protocol {

using core::json::Kind;
using core::json::Value;

std::string describe_json_value(const Value& value) {
    switch (value.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return "boolean `" + core::json::to_compact(value) + "`";
        case Kind::unsigned_integer:
        case Kind::negative_integer:
            return "integer `" + core::json::to_compact(value) + "`";
        case Kind::floating:
            return "floating point `" + core::json::to_compact(value) + "`";
        case Kind::string: {
            std::string out = "string ";
            // Writes the quotes and escapes as well, so a quote or line break inside the found
            // text cannot blur where it ends.
            core::json::write_canonical_json_string(*value.as_string(), out);
            return out;
        }
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    // Reached only for a kind outside the cases above; it keeps the function from running off its
    // end.
    return "value";
}

std::unexpected<std::string> invalid_type(const Value& found, std::string_view expected) {
    return std::unexpected("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
    return std::unexpected("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Decoded<std::string> decode_text(const Value& value) {
    if (const std::string* text = value.as_string()) return *text;
    return invalid_type(value, "a string");
}

// Only null counts as absent. Another non-string fails through decode_text, so its message expects
// "a string" and does not mention null.
Decoded<std::optional<std::string>> decode_optional_text(const Value& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto text = decode_text(value);
    if (!text) return std::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

Decoded<std::vector<std::string>> decode_texts(const Value& value) {
    return decode_sequence<std::string>(value, decode_text);
}

Decoded<std::uint64_t> decode_u64(const Value& value) {
    if (value.kind() == Kind::unsigned_integer) {
        if (auto number = value.as_u64()) return *number;
    }
    // A negative integer has the right kind but the wrong range, so -1 gives "invalid value:
    // integer `-1`, expected u64", while a string falls through to "invalid type".
    if (value.kind() == Kind::negative_integer) {
        return std::unexpected("invalid value: " + describe_json_value(value) + ", expected u64");
    }
    return invalid_type(value, "u64");
}

}  // namespace vss::protocol
