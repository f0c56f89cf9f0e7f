/*
 * Each reader finds one member, checks its type, and returns either the value or a failure naming
 * that member. The const readers copy texts, while the take_ readers run the same templates on a
 * mutable object and move the texts out, so a list taken once must not be read from that object
 * again. No state is kept between calls, and members may be read in any order. require_utf8_texts
 * serves the other direction: it walks a whole record and stops at the first text that is not
 * valid.
 */
#include "core/state/record_fields.hpp"

#include <limits>
#include <type_traits>

#include "core/json/utf8.hpp"

namespace vss::core {

namespace {

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

std::unexpected<ProviderError> invalid_type(std::string_view key, std::string_view expected) {
    return record_decoding_failure("invalid type for " + quoted(key) + ": expected " + std::string(expected));
}

// Null counts as present here, so a required member holding null passes the lookup and fails the
// type check after it: the message is "expected a string", not "missing field". The pointer
// returned refers into `object` and is good only while that object lives unchanged.
Result<const json::Value*> required_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return record_decoding_failure("missing field " + quoted(key));
    return value;
}

Result<std::string> as_text(const json::Value& value, std::string_view key) {
    if (!value.is_string()) return invalid_type(key, "a string");
    return *value.as_string();
}

// `Value` is const to copy the texts, mutable to move them out.
template <class Value>
Result<std::vector<std::string>> as_text_list(Value& value, std::string_view key) {
    // The constness of `Value` carries through as_array and as_string to each element, so one
    // template serves both the copying and the moving readers.
    auto* items = value.as_array();
    if (items == nullptr) return invalid_type(key, "an array of strings");
    std::vector<std::string> texts;
    texts.reserve(items->size());
    for (auto& item : *items) {
        auto* text = item.as_string();
        // One element of another type fails the whole list, and the texts gathered so far are
        // dropped. In the moving form they have already left the object: for ["a", 1] the first
        // text was moved before the 1 is refused.
        if (text == nullptr) return invalid_type(key, "an array of strings");
        // The branch keeps the copy explicit. std::move on a const string would still compile, but
        // would copy.
        if constexpr (std::is_const_v<Value>) {
            texts.push_back(*text);
        } else {
            texts.push_back(std::move(*text));
        }
    }
    return texts;
}

// Missing or null is none; `Value` is const to copy the texts, mutable to move them.
template <class Value>
Result<std::optional<std::vector<std::string>>> optional_text_list(Value& object, std::string_view key) {
    auto* value = object.find(key);
    // An empty array is not none: it goes on to as_text_list and comes back as a present list
    // without entries.
    if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>{};
    VSS_TRY(std::vector<std::string> texts, as_text_list(*value, key));
    return std::optional<std::vector<std::string>>(std::move(texts));
}

}  // namespace

std::unexpected<ProviderError> record_decoding_failure(std::string text) {
    return fail(ProviderErrorKind::state_unavailable, std::move(text));
}

Result<void> require_record_object(const json::Value& value) {
    if (!value.is_object()) return record_decoding_failure("invalid type: expected an object");
    return {};
}

const json::Value* present_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

Result<std::string> text_member(const json::Value& object, std::string_view key) {
    VSS_TRY(const json::Value* value, required_member(object, key));
    return as_text(*value, key);
}

Result<std::optional<std::string>> optional_text_member(const json::Value& object, std::string_view key) {
    const json::Value* value = present_member(object, key);
    if (value == nullptr) return std::optional<std::string>{};
    VSS_TRY(std::string text, as_text(*value, key));
    return std::optional<std::string>(std::move(text));
}

Result<std::uint32_t> u32_member(const json::Value& object, std::string_view key) {
    VSS_TRY(const json::Value* value, required_member(object, key));
    // The kind must be settled before unsigned_value is read. A string, or a number held under
    // another kind, stops here with the type message.
    if (value->kind() != json::Kind::unsigned_integer) return invalid_type(key, "an unsigned integer");
    // The range is checked on the wider value, before the cast. 4294967295 passes and 4294967296
    // is refused; without the check the cast would turn the latter into 0.
    if (value->unsigned_value() > std::numeric_limits<std::uint32_t>::max()) {
        return record_decoding_failure(quoted(key) + " does not fit an unsigned 32-bit integer");
    }
    return static_cast<std::uint32_t>(value->unsigned_value());
}

Result<std::vector<std::string>> text_list_member(const json::Value& object, std::string_view key) {
    VSS_TRY(const json::Value* value, required_member(object, key));
    return as_text_list(*value, key);
}

// The lookup is spelled out instead of using required_member, whose pointer to const would select
// the copying form of as_text_list.
Result<std::vector<std::string>> take_text_list_member(json::Value& object, std::string_view key) {
    json::Value* value = object.find(key);
    if (value == nullptr) return record_decoding_failure("missing field " + quoted(key));
    return as_text_list(*value, key);
}

Result<std::optional<std::vector<std::string>>> optional_text_list_member(const json::Value& object,
                                                                           std::string_view key) {
    return optional_text_list(object, key);
}

Result<std::optional<std::vector<std::string>>> take_optional_text_list_member(json::Value& object,
                                                                                std::string_view key) {
    return optional_text_list(object, key);
}

Result<void> require_utf8_texts(const json::Value& record) {
    // The walk goes depth first and carries down the name of the nearest enclosing member. Array
    // items inherit the name of their list, so a bad second entry of `component_refs` is reported
    // as `component_refs`, without its index.
    struct Walk {
        static Result<void> value(const json::Value& v, std::string_view key) {
            if (const std::string* text = v.as_string(); text && !json::is_valid_utf8(*text)) return refused(key);
            if (const json::Array* items = v.as_array()) {
                for (const json::Value& item : *items) VSS_TRY_VOID(value(item, key));
            }
            if (const json::Object* members = v.as_object()) {
                for (const json::Member& m : *members) {
                    // A member name that is itself invalid cannot be quoted, since the message
                    // would then carry the same bad bytes. The enclosing member's name is reported
                    // instead. The name is checked before the value, so the key passed further
                    // down is always valid text.
                    if (!json::is_valid_utf8(m.key)) return refused(key);
                    VSS_TRY_VOID(value(m.value, m.key));
                }
            }
            return {};
        }
        static std::unexpected<ProviderError> refused(std::string_view key) {
            return fail(ProviderErrorKind::integrity_mismatch, quoted(key) + " is not valid UTF-8");
        }
    };
    return Walk::value(record, "");
}

}  // namespace vss::core
