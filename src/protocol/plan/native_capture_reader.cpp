/*
 * Rebuilds a NativeCapture from its JSON value, in object or array form. Both forms go through
 * decode_member, which takes a field's position in MEMBER_NAMES and writes the decoded value into
 * the record, so names and switch cases share one order. An error from any field is passed up
 * unchanged and the partly filled record is dropped.
 */
#include "protocol/plan/native_capture_reader.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/plan/record_decoding.hpp"

namespace vss::protocol {

namespace {

using core::json::Value;

constexpr std::string_view RECORD = "struct NativeCapture";
constexpr std::size_t ELEMENT_COUNT = 5;

// Compares with native_base_root_name instead of literals, so accepted names and the message
// follow that function. The match is exact: "Parent" is an unknown variant.
Decoded<NativeBaseRoot> base_root_named(std::string_view name) {
    if (name == native_base_root_name(NativeBaseRoot::target)) return NativeBaseRoot::target;
    if (name == native_base_root_name(NativeBaseRoot::parent)) return NativeBaseRoot::parent;
    return std::unexpected("unknown variant `" + std::string(name) + "`, expected `" +
                           std::string(native_base_root_name(NativeBaseRoot::target)) + "` or `" +
                           std::string(native_base_root_name(NativeBaseRoot::parent)) + "`");
}

// The variant's name as a text, or as the single key of an object whose value is null.
Decoded<NativeBaseRoot> decode_base_root(const Value& value) {
    if (const std::string* name = value.as_string()) return base_root_named(*name);
    if (const core::json::Object* object = value.as_object()) {
        // Has to come before front(), which needs an element; {} and a two-key object are both
        // refused here.
        if (object->size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        const auto& [key, unit] = object->front();
        auto base = base_root_named(key);
        // The name is judged before its value: {"x": 5} reports the unknown variant x, while
        // {"parent": 5} reports the type of 5.
        if (base && !unit.is_null()) return invalid_type(unit, "unit variant");
        return base;
    }
    return invalid_type(value, "string or map");
}

// The five members in declared order; the object form and the array form both fill them.
constexpr std::array<std::string_view, ELEMENT_COUNT> MEMBER_NAMES = {"base_root", "roots", "excluded",
                                                                      "current_digest", "restore_digest"};

Decoded<void> decode_member(NativeCapture& capture, std::size_t index, const Value& value) {
    // Moves a decoded value into its field, or hands the error on and leaves the field as it was.
    // Being generic, it serves plain and optional fields alike.
    auto store = [](auto decoded, auto& field) -> Decoded<void> {
        if (!decoded) return std::unexpected(std::move(decoded).error());
        field = std::move(*decoded);
        return {};
    };
    switch (index) {
        case 0:
            return store(decode_base_root(value), capture.base_root);
        case 1:
            return store(decode_texts(value), capture.roots);
        case 2:
            return store(decode_texts(value), capture.excluded);
        case 3:
            return store(decode_text(value), capture.current_digest);
        default:
            return store(decode_optional_text(value), capture.restore_digest);
    }
}

Decoded<NativeCapture> decode_object(const core::json::Object& object) {
    // base_root and restore_digest may be left out; the others are required, in this order.
    return decode_record_object<NativeCapture>(object, MEMBER_NAMES, {1, 2, 3}, decode_member);
}

Decoded<NativeCapture> decode_array(const core::json::Array& array) {
    NativeCapture capture;
    // Decodes whatever elements exist before the length is judged, so a bad element is reported
    // ahead of a wrong count: ["target", 5] fails on the 5, not on having two elements. The second
    // bound keeps a short array from being read past its end.
    for (std::size_t index = 0; index < ELEMENT_COUNT && index < array.size(); ++index) {
        if (auto decoded = decode_member(capture, index, array[index]); !decoded) {
            return std::unexpected(decoded.error());
        }
    }
    if (array.size() < ELEMENT_COUNT) {
        return invalid_length(array.size(), std::string(RECORD) + " with " + std::to_string(ELEMENT_COUNT) + " elements");
    }
    // Reached only when the first five elements decoded well; an array of six then fails with
    // length 6.
    if (array.size() > ELEMENT_COUNT) return invalid_length(array.size(), "fewer elements in array");
    return capture;
}

}  // namespace

// Only objects and arrays are accepted, so null is refused as an invalid type, not read as an
// absent capture.
std::expected<NativeCapture, std::string> decode_native_capture(const Value& value) {
    if (const core::json::Object* object = value.as_object()) return decode_object(*object);
    if (const core::json::Array* array = value.as_array()) return decode_array(*array);
    return invalid_type(value, RECORD);
}

}  // namespace vss::protocol
