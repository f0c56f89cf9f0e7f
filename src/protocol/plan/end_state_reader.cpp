/*
 * Turns a parsed JSON array into EndState records, stopping at the first error. decode_end_states
 * hands decode_entry to decode_sequence; decode_entry picks the object or the array form from the
 * value's JSON type, and both forms fill the record through decode_member. That function addresses
 * fields by position, so the order of MEMBER_NAMES and the cases of its switch have to stay in
 * step.
 */
#include "protocol/plan/end_state_reader.hpp"

#include <array>
#include <string_view>

#include "protocol/plan/record_decoding.hpp"

namespace vss::protocol {

namespace {

using core::json::Value;

constexpr std::string_view RECORD = "struct EndState";
constexpr std::size_t ELEMENT_COUNT = 5;
constexpr std::array<std::string_view, ELEMENT_COUNT> MEMBER_NAMES = {"path", "end_state", "member", "sha256",
                                                                      "byte_length"};

Decoded<void> decode_member(EndState& entry, std::size_t index, const Value& value) {
    auto store = [](auto decoded, auto& field) -> Decoded<void> {
        if (!decoded) return std::unexpected(std::move(decoded).error());
        field = std::move(*decoded);
        return {};
    };
    switch (index) {
        case 0: return store(decode_text(value), entry.path);
        case 1: return store(decode_text(value), entry.end_state);
        case 2: return store(decode_optional_text(value), entry.member);
        case 3: return store(decode_optional_text(value), entry.sha256);
        default:
            // Null is caught before decode_u64, so it clears the length; a length of 0 is a
            // different thing, a present value.
            if (value.is_null()) {
                entry.byte_length.reset();
                return {};
            }
            return store(decode_u64(value), entry.byte_length);
    }
}

Decoded<EndState> decode_object(const core::json::Object& object) {
    // 0 and 1 are positions in MEMBER_NAMES, making path and end_state the required members.
    return decode_record_object<EndState>(object, MEMBER_NAMES, {0, 1}, decode_member);
}

Decoded<EndState> decode_array(const core::json::Array& array) {
    // Checked before any element is decoded, so a four-element array reports its length even if
    // its first element is also bad. It also keeps array[index] in range below.
    if (array.size() != ELEMENT_COUNT) {
        return invalid_length(array.size(), std::string(RECORD) + " with " + std::to_string(ELEMENT_COUNT) + " elements");
    }
    EndState entry;
    for (std::size_t index = 0; index < ELEMENT_COUNT; ++index) {
        if (auto decoded = decode_member(entry, index, array[index]); !decoded) return std::unexpected(decoded.error());
    }
    return entry;
}

Decoded<EndState> decode_entry(const Value& value) {
    if (const core::json::Object* object = value.as_object()) return decode_object(*object);
    if (const core::json::Array* array = value.as_array()) return decode_array(*array);
    return invalid_type(value, RECORD);
}

}  // namespace

std::expected<std::vector<EndState>, std::string> decode_end_states(const Value& member) {
    return decode_sequence<EndState>(member, decode_entry);
}

}  // namespace vss::protocol
