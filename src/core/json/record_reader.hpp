#pragma once
// The strict reader of records stored as JSON text: the one text is parsed once
// (parse_record_text), then each record type reads itself from the value with read_record
// and a table of its fields.
//
// A record is a JSON object whose members may come in any order, or a JSON array holding
// every field's value in declared order (exactly as many elements as fields). In the
// object form a field given twice is refused, a required field that is missing is
// refused, and a member that names no field is refused unless the record skips unknown
// members. Values are read by the decode_into overloads: integers must be non-negative
// JSON integers within their width, texts JSON strings, truth values true or false, an
// optional value may be null; a record type provides decode_into for itself in its own
// namespace, where field() finds it.
//
// Failures are short texts naming what was wrong; callers that must not show a reader's
// wording replace them with their own error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vss::core::json {

template <class T>
using Decoded = std::expected<T, std::string>;

// Nesting deeper than this many levels is refused.
inline constexpr std::size_t RECORD_NESTING_LIMIT = 128;

// One JSON value, nesting within RECORD_NESTING_LIMIT, optional leading white space and
// nothing after it but space, tab, line feed and carriage return. Repeated members are
// kept, for read_record to judge.
Decoded<Value> parse_record_text(std::string_view bytes);

std::unexpected<std::string> invalid_type(const Value& found, std::string_view expected);

Decoded<void> decode_into(const Value& value, std::string& out);
Decoded<void> decode_into(const Value& value, std::uint64_t& out);
Decoded<void> decode_into(const Value& value, std::uint32_t& out);
Decoded<void> decode_into(const Value& value, bool& out);

// null is none; anything else is read as the value.
template <class T>
Decoded<void> decode_into(const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T item{};
    if (auto done = decode_into(value, item); !done) return done;
    out = std::move(item);
    return {};
}

template <class T>
Decoded<void> decode_into(const Value& value, std::vector<T>& out) {
    const Array* array = value.as_array();
    if (array == nullptr) return invalid_type(value, "a sequence");
    out.clear();
    out.reserve(array->size());
    for (const Value& element : *array) {
        T item{};
        if (auto done = decode_into(element, item); !done) return done;
        out.push_back(std::move(item));
    }
    return {};
}

enum class Presence : std::uint8_t { required, optional };
enum class UnknownMembers : std::uint8_t { refuse, skip };

template <class T>
struct Field {
    std::string_view key;
    Presence presence;
    Decoded<void> (*decode)(const Value&, T&);
};

namespace detail {
template <auto Member>
struct member_of;
template <class T, class V, V T::*Member>
struct member_of<Member> {
    using record = T;
};
}  // namespace detail

// The field `key` read into the data member with decode_into.
template <auto Member>
constexpr Field<typename detail::member_of<Member>::record> field(std::string_view key,
                                                                  Presence presence = Presence::required) {
    using T = typename detail::member_of<Member>::record;
    return {key, presence, [](const Value& value, T& record) -> Decoded<void> {
                return decode_into(value, record.*Member);
            }};
}

namespace detail {
std::unexpected<std::string> missing_field(std::string_view key);
std::unexpected<std::string> duplicate_field(std::string_view key);
std::unexpected<std::string> unknown_field(std::string_view key);
std::unexpected<std::string> invalid_length(std::size_t length, std::string_view record, std::size_t fields);
}  // namespace detail

// `record` names the type in messages ("Receipt" gives "struct Receipt").
template <class T, std::size_t N>
Decoded<T> read_record(const Value& value, std::string_view record, const std::array<Field<T>, N>& fields,
                       UnknownMembers unknown = UnknownMembers::refuse) {
    T out{};
    if (const Object* object = value.as_object()) {
        std::array<bool, N> seen{};
        for (const Member& member : *object) {
            std::size_t i = 0;
            while (i < N && fields[i].key != member.key) ++i;
            if (i == N) {
                if (unknown == UnknownMembers::skip) continue;
                return detail::unknown_field(member.key);
            }
            if (seen[i]) return detail::duplicate_field(member.key);
            seen[i] = true;
            if (auto done = fields[i].decode(member.value, out); !done) return std::unexpected(std::move(done).error());
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].presence == Presence::required) return detail::missing_field(fields[i].key);
        }
        return out;
    }
    if (const Array* array = value.as_array()) {
        if (array->size() != N) return detail::invalid_length(array->size(), record, N);
        for (std::size_t i = 0; i < N; ++i) {
            if (auto done = fields[i].decode((*array)[i], out); !done) return std::unexpected(std::move(done).error());
        }
        return out;
    }
    return invalid_type(value, "struct " + std::string(record));
}

// read_record into `out`, the form a record type's decode_into takes.
template <class T, std::size_t N>
Decoded<void> read_record_into(const Value& value, std::string_view record, const std::array<Field<T>, N>& fields,
                               T& out, UnknownMembers unknown = UnknownMembers::refuse) {
    auto read = read_record(value, record, fields, unknown);
    if (!read) return std::unexpected(std::move(read).error());
    out = std::move(*read);
    return {};
}

// A whole record text: parse_record_text, then the type's decode_into.
template <class T>
Decoded<T> decode_record_text(std::string_view bytes) {
    auto root = parse_record_text(bytes);
    if (!root) return std::unexpected(std::move(root).error());
    T out{};
    if (auto done = decode_into(*root, out); !done) return std::unexpected(std::move(done).error());
    return out;
}

}  // namespace vss::core::json
