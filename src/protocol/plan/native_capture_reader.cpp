#include "protocol/plan/native_capture_reader.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/writer.hpp"

namespace vss::protocol {

namespace {

using core::json::Kind;
using core::json::Value;

template <class T>
using Decoded = std::expected<T, std::string>;

constexpr std::string_view RECORD = "struct NativeCapture";
constexpr std::size_t ELEMENT_COUNT = 5;

// How a failure names the value it found.
std::string describe(const Value& value) {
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
            core::json::write_canonical_json_string(*value.as_string(), out);
            return out;
        }
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "value";
}

std::unexpected<std::string> invalid_type(const Value& found, std::string_view expected) {
    return std::unexpected("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
    return std::unexpected("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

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
        if (object->size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        const auto& [key, unit] = object->front();
        auto base = base_root_named(key);
        if (base && !unit.is_null()) return invalid_type(unit, "unit variant");
        return base;
    }
    return invalid_type(value, "string or map");
}

Decoded<std::string> decode_text(const Value& value) {
    if (const std::string* text = value.as_string()) return *text;
    return invalid_type(value, "a string");
}

Decoded<std::optional<std::string>> decode_optional_text(const Value& value) {
    if (value.is_null()) return std::optional<std::string>();
    auto text = decode_text(value);
    if (!text) return std::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

Decoded<std::vector<std::string>> decode_texts(const Value& value) {
    const core::json::Array* array = value.as_array();
    if (!array) return invalid_type(value, "a sequence");
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const Value& element : *array) {
        auto text = decode_text(element);
        if (!text) return std::unexpected(std::move(text).error());
        texts.push_back(std::move(*text));
    }
    return texts;
}

// The five members in declared order; the object form and the array form both fill them.
constexpr std::array<std::string_view, ELEMENT_COUNT> MEMBER_NAMES = {"base_root", "roots", "excluded",
                                                                      "current_digest", "restore_digest"};

Decoded<void> decode_member(NativeCapture& capture, std::size_t index, const Value& value) {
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
    NativeCapture capture;
    std::array<bool, ELEMENT_COUNT> seen{};
    for (const auto& [key, value] : object) {
        std::size_t index = 0;
        while (index < ELEMENT_COUNT && MEMBER_NAMES[index] != key) ++index;
        if (index == ELEMENT_COUNT) continue;
        if (seen[index]) return std::unexpected("duplicate field `" + key + "`");
        seen[index] = true;
        if (auto decoded = decode_member(capture, index, value); !decoded) return std::unexpected(decoded.error());
    }
    // base_root and restore_digest may be left out; the others are required, in this order.
    for (std::size_t index : {1, 2, 3}) {
        if (!seen[index]) return std::unexpected("missing field `" + std::string(MEMBER_NAMES[index]) + "`");
    }
    return capture;
}

Decoded<NativeCapture> decode_array(const core::json::Array& array) {
    NativeCapture capture;
    for (std::size_t index = 0; index < ELEMENT_COUNT && index < array.size(); ++index) {
        if (auto decoded = decode_member(capture, index, array[index]); !decoded) {
            return std::unexpected(decoded.error());
        }
    }
    if (array.size() < ELEMENT_COUNT) {
        return invalid_length(array.size(), std::string(RECORD) + " with " + std::to_string(ELEMENT_COUNT) + " elements");
    }
    if (array.size() > ELEMENT_COUNT) return invalid_length(array.size(), "fewer elements in array");
    return capture;
}

}  // namespace

std::expected<NativeCapture, std::string> decode_native_capture(const Value& value) {
    if (const core::json::Object* object = value.as_object()) return decode_object(*object);
    if (const core::json::Array* array = value.as_array()) return decode_array(*array);
    return invalid_type(value, RECORD);
}

}  // namespace vss::protocol
