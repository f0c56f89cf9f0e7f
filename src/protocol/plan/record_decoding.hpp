#pragma once
// The pieces shared by the readers of records nested in an approved plan (the native
// capture binding, the per-path end states): each failure is a text in a JSON reader's
// wording ("invalid type: integer `5`, expected a string", "invalid length 4, expected
// ..."), which the caller puts inside its own refusal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"

namespace vss::protocol {

template <class T>
using Decoded = std::expected<T, std::string>;

// How a failure names the value it found: "null", "boolean `true`", "integer `5`",
// "string \"x\"", "sequence", "map".
std::string describe_json_value(const core::json::Value& value);

std::unexpected<std::string> invalid_type(const core::json::Value& found, std::string_view expected);
std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected);

Decoded<std::string> decode_text(const core::json::Value& value);
// null gives none.
Decoded<std::optional<std::string>> decode_optional_text(const core::json::Value& value);
Decoded<std::vector<std::string>> decode_texts(const core::json::Value& value);
// A non-negative integer that fits 64 bits.
Decoded<std::uint64_t> decode_u64(const core::json::Value& value);

// Decodes a JSON sequence element by element; anything else is "invalid type: ..., expected
// a sequence", and the first element that fails is the answer.
template <class Element, class DecodeElement>
Decoded<std::vector<Element>> decode_sequence(const core::json::Value& value, DecodeElement decode_element) {
    const core::json::Array* array = value.as_array();
    if (!array) return invalid_type(value, "a sequence");
    std::vector<Element> elements;
    elements.reserve(array->size());
    for (const core::json::Value& element : *array) {
        auto decoded = decode_element(element);
        if (!decoded) return std::unexpected(std::move(decoded).error());
        elements.push_back(std::move(*decoded));
    }
    return elements;
}

// Decodes a record written as an object: each member named in `names` goes through
// `decode_member(record, index, value)`, other members are passed over, a repeated one is
// "duplicate field `{}`", and each index of `required` missing is "missing field `{}`".
template <class Record, std::size_t N, class DecodeMember>
Decoded<Record> decode_record_object(const core::json::Object& object, const std::array<std::string_view, N>& names,
                                     std::initializer_list<std::size_t> required, DecodeMember decode_member) {
    Record record;
    std::array<bool, N> seen{};
    for (const auto& [key, value] : object) {
        std::size_t index = 0;
        while (index < N && names[index] != key) ++index;
        if (index == N) continue;
        if (seen[index]) return std::unexpected("duplicate field `" + key + "`");
        seen[index] = true;
        if (auto decoded = decode_member(record, index, value); !decoded) return std::unexpected(decoded.error());
    }
    for (std::size_t index : required) {
        if (!seen[index]) return std::unexpected("missing field `" + std::string(names[index]) + "`");
    }
    return record;
}

}  // namespace vss::protocol
