#include "protocol/bundle/record_reader.hpp"

#include <limits>

#include "core/json/writer.hpp"
#include "protocol/bundle/quoted_text.hpp"

namespace vss::protocol::record {

namespace {

using core::json::Kind;
using core::json::Value;

// What a value is, in the words of an "invalid type" or "invalid value" message.
std::string describe(const Value& value) {
    switch (value.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return value.as_bool().value_or(false) ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer:
        case Kind::negative_integer:
        case Kind::floating: {
            std::string number = core::json::to_compact(value);
            return (value.is_integer() ? "integer `" : "floating point `") + number + "`";
        }
        case Kind::string: return "string " + quoted_form(*value.as_string());
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

std::size_t end_of(const Node& node) { return node.document->span(node).end; }

template <class Unsigned>
Decoded<Unsigned> read_unsigned(const Node& node, std::string_view expected) {
    const Value& value = node.json();
    if (!value.is_integer()) return invalid_type(node, expected);
    std::optional<std::uint64_t> number = value.as_u64();
    if (!number || *number > std::numeric_limits<Unsigned>::max()) {
        return fail_at(node, end_of(node),
                       "invalid value: " + describe(value) + ", expected " + std::string(expected));
    }
    return static_cast<Unsigned>(*number);
}

}  // namespace

Decoded<Document> Document::parse(std::string_view text, std::size_t max_values) {
    Document document;
    document.text_ = text;
    core::json::ReadOptions options;
    options.max_depth = 128;
    options.max_values = max_values;
    options.duplicates = core::json::Duplicates::keep;
    options.value_spans = &document.spans_;
    auto root = core::json::parse(text, options);
    if (!root) return std::unexpected(std::move(root).error().message);
    document.root_ = std::move(*root);
    return document;
}

std::vector<Node> Document::elements(const Node& array) const {
    std::vector<Node> out;
    const core::json::Array* items = array.json().as_array();
    if (items == nullptr) return out;
    out.reserve(items->size());
    std::size_t index = array.index + 1;
    for (const Value& item : *items) {
        out.push_back(Node{this, &item, index});
        index = spans_[index].next;
    }
    return out;
}

std::vector<std::pair<std::string_view, Node>> Document::members(const Node& object) const {
    std::vector<std::pair<std::string_view, Node>> out;
    const core::json::Object* members = object.json().as_object();
    if (members == nullptr) return out;
    out.reserve(members->size());
    std::size_t index = object.index + 1;
    for (const core::json::Member& member : *members) {
        out.emplace_back(member.key, Node{this, &member.value, index});
        index = spans_[index].next;
    }
    return out;
}

std::unexpected<std::string> fail_at(const Node& node, std::size_t offset, std::string what) {
    what += " at ";
    what += core::json::text_position(node.document->text(), offset);
    return std::unexpected(std::move(what));
}

std::unexpected<std::string> invalid_type(const Node& node, std::string_view expected) {
    return fail_at(node, end_of(node), "invalid type: " + describe(node.json()) + ", expected " + std::string(expected));
}

Decoded<std::string> read_string(const Node& node) {
    const std::string* text = node.json().as_string();
    if (text == nullptr) return invalid_type(node, "a string");
    return *text;
}

Decoded<std::uint32_t> read_u32(const Node& node) { return read_unsigned<std::uint32_t>(node, "u32"); }

Decoded<std::uint64_t> read_u64(const Node& node) { return read_unsigned<std::uint64_t>(node, "u64"); }

Decoded<bool> read_bool(const Node& node) {
    std::optional<bool> flag = node.json().as_bool();
    if (!flag) return invalid_type(node, "a boolean");
    return *flag;
}

Decoded<std::optional<std::string>> read_optional_string(const Node& node) {
    if (node.json().is_null()) return std::optional<std::string>();
    const std::string* text = node.json().as_string();
    if (text == nullptr) return invalid_type(node, "a string or null");
    return std::optional<std::string>(*text);
}

Decoded<std::optional<std::uint64_t>> read_optional_u64(const Node& node) {
    if (node.json().is_null()) return std::optional<std::uint64_t>();
    auto number = read_u64(node);
    if (!number) return std::unexpected(std::move(number).error());
    return std::optional<std::uint64_t>(*number);
}

Decoded<std::vector<std::string>> read_strings(const Node& node) {
    return read_sequence<std::string>(node, read_string);
}

namespace detail {

std::unexpected<std::string> missing_field(const Node& node, std::string_view key) {
    return fail_at(node, end_of(node), "missing field `" + std::string(key) + "`");
}

std::unexpected<std::string> duplicate_field(const Node& node, std::string_view key) {
    return fail_at(node, node.document->span(node).begin, "duplicate field `" + std::string(key) + "`");
}

std::unexpected<std::string> invalid_length(const Node& node, std::size_t length, std::string_view record,
                                            std::size_t fields) {
    return fail_at(node, end_of(node),
                   "invalid length " + std::to_string(length) + ", expected struct " + std::string(record) + " with " +
                       std::to_string(fields) + " elements");
}

}  // namespace detail

}  // namespace vss::protocol::record
