/*
 * Parses record text into a Value and turns single Values into strings, unsigned integers and
 * booleans, handing failures back as text in the std::expected error. The decoders share one
 * pattern: check the kind, answer a mismatch through invalid_type, and write to the caller's
 * variable only once the check has passed. The builders in detail only word the refusals that the
 * read_record template in the header returns, so the choice of when to refuse lies there.
 */
#include "core/json/record_reader.hpp"

#include <limits>

#include "core/json/reader.hpp"

namespace vss::core::json {

namespace {

std::string describe(const Value& value) {
    switch (value.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return "a boolean";
        case Kind::unsigned_integer: return "an integer";
        case Kind::negative_integer: return "a negative integer";
        case Kind::floating: return "a floating point number";
        case Kind::string: return "a string";
        case Kind::array: return "a sequence";
        case Kind::object: return "a map";
    }
    // Reached only if kind() matches none of the enumerators above, so that every path returns a
    // text.
    return "a value";
}

template <class Unsigned>
Decoded<void> decode_unsigned(const Value& value, Unsigned& out, std::string_view expected) {
    // The range test must precede the cast, which would silently wrap: 4294967296 read as u32
    // would become 0. Here it is refused with "invalid type: an integer, expected u32".
    if (value.kind() != Kind::unsigned_integer || value.unsigned_value() > std::numeric_limits<Unsigned>::max()) {
        return invalid_type(value, expected);
    }
    out = static_cast<Unsigned>(value.unsigned_value());
    return {};
}

}  // namespace

Decoded<Value> parse_record_text(std::string_view bytes) {
    ReadOptions options;
    // The reader refuses the level it counts to; one more lets exactly the limit through.
    options.max_depth = RECORD_NESTING_LIMIT + 1;
    options.duplicates = Duplicates::keep;
    auto value = parse(bytes, options);
    // Only the message goes on; it already ends with the line and column, while the separate
    // offset and repeated_member flag are dropped.
    if (!value) return std::unexpected(std::move(value).error().message);
    return std::move(*value);
}

std::unexpected<std::string> invalid_type(const Value& found, std::string_view expected) {
    return std::unexpected("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

Decoded<void> decode_into(const Value& value, std::string& out) {
    const std::string* text = value.as_string();
    if (text == nullptr) return invalid_type(value, "a string");
    out = *text;
    return {};
}

Decoded<void> decode_into(const Value& value, std::uint64_t& out) { return decode_unsigned(value, out, "u64"); }

Decoded<void> decode_into(const Value& value, std::uint32_t& out) { return decode_unsigned(value, out, "u32"); }

Decoded<void> decode_into(const Value& value, bool& out) {
    std::optional<bool> flag = value.as_bool();
    if (!flag) return invalid_type(value, "a boolean");
    out = *flag;
    return {};
}

namespace detail {

std::unexpected<std::string> missing_field(std::string_view key) {
    return std::unexpected("missing field `" + std::string(key) + "`");
}

std::unexpected<std::string> duplicate_field(std::string_view key) {
    return std::unexpected("duplicate field `" + std::string(key) + "`");
}

std::unexpected<std::string> unknown_field(std::string_view key) {
    return std::unexpected("unknown field `" + std::string(key) + "`");
}

// For example, two elements for a three-field Receipt give "invalid length 2, expected struct
// Receipt with 3 elements".
std::unexpected<std::string> invalid_length(std::size_t length, std::string_view record, std::size_t fields) {
    return std::unexpected("invalid length " + std::to_string(length) + ", expected struct " + std::string(record) +
                           " with " + std::to_string(fields) + " elements");
}

}  // namespace detail

}  // namespace vss::core::json
