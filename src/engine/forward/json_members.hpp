#pragma once
// The top-level members of a JSON object as a key-level write or withdrawal edits them:
// set one member (in place, or appended), remove one (its place taken by the last
// member), and write the object back as compact JSON.
//
// Each member keeps the compact text of its value. A value that holds a number the JSON
// value type cannot hold exactly (one with a fraction or an exponent, or an integer beyond
// 64 bits) keeps the spelling it had in its source text, with the whitespace outside
// strings dropped, so that no digit of a member the edit does not change is ever lost.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"

namespace vss::engine {

struct JsonMember {
    std::string key;
    core::json::Value value;
    std::string text;  // the compact spelling of the value
};

struct JsonMembers {
    std::vector<JsonMember> members;

    // Replaces the first member named like `member`, or appends it.
    void set(JsonMember member);
    // Removes the member named `key`, moving the last member into its place; false when
    // there is none.
    bool swap_remove(std::string_view key);
    std::vector<std::string> keys() const;
};

enum class JsonShape { not_json, not_object, object };

struct ParsedJsonMembers {
    JsonShape shape = JsonShape::not_json;
    JsonMembers members;  // filled for an object
};

// Reads a whole JSON text (a repeated member takes its last value, at its first place).
ParsedJsonMembers parse_json_members(std::string_view text);

// The compact JSON of the object, read back and compared with what was meant before it
// is handed out: "cannot encode {}" (the `shown` path; state_unavailable) otherwise.
core::Result<std::string> encode_json_members(const JsonMembers& members, const std::string& shown);

}  // namespace vss::engine
