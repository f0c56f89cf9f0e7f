#pragma once
// The pieces shared by the readers of records nested in an approved plan (the native
// capture binding, the per-path end states): each failure is a text in a JSON reader's
// wording ("invalid type: integer `5`, expected a string", "invalid length 4, expected
// ..."), which the caller puts inside its own refusal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace vss::protocol
