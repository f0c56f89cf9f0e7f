#pragma once
// Typed records read from JSON text, for the bundle's own files. A record is a JSON
// object (members in any order, unknown members skipped, a field given twice refused) or
// a JSON array holding the fields in declaration order, missing trailing fields taking
// their defaults. Every failure is one message ending in " at line L column C", naming
// what was expected ("struct Manifest", "a string", "u32", ...).
//
// Calling sequence: Document::parse the text, then decode from Document::root() with the
// readers below; a record type lists its fields as FieldRule rows and calls read_record.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace vss::protocol::record {

template <class T>
using Decoded = std::expected<T, std::string>;

class Document;

// One value of a parsed document, with where it stands in the text.
struct Node {
    const Document* document = nullptr;
    const core::json::Value* value = nullptr;
    std::size_t index = 0;  // into the document's value spans

    const core::json::Value& json() const { return *value; }
};

class Document {
public:
    // Nesting of 128 levels or more, more than `max_values` values, a syntax error or
    // anything but whitespace after the value fails with the reader's message.
    static Decoded<Document> parse(std::string_view text,
                                   std::size_t max_values = std::numeric_limits<std::size_t>::max());

    Node root() const { return Node{this, &root_, 0}; }
    std::string_view text() const { return text_; }
    const core::json::ValueSpan& span(const Node& node) const { return spans_[node.index]; }

    // The elements of an array node and the members of an object node, in text order.
    std::vector<Node> elements(const Node& array) const;
    std::vector<std::pair<std::string_view, Node>> members(const Node& object) const;

private:
    std::string_view text_;
    core::json::Value root_;
    std::vector<core::json::ValueSpan> spans_;
};

// "{what} at line L column C" at a byte offset of the node's document.
std::unexpected<std::string> fail_at(const Node& node, std::size_t offset, std::string what);
// "invalid type: {what the node is}, expected {expected}", placed after the node.
std::unexpected<std::string> invalid_type(const Node& node, std::string_view expected);

Decoded<std::string> read_string(const Node& node);
Decoded<std::uint32_t> read_u32(const Node& node);
Decoded<std::uint64_t> read_u64(const Node& node);
Decoded<bool> read_bool(const Node& node);
// Null is none.
Decoded<std::optional<std::string>> read_optional_string(const Node& node);
Decoded<std::optional<std::uint64_t>> read_optional_u64(const Node& node);
Decoded<std::vector<std::string>> read_strings(const Node& node);

// A JSON array whose every element `decode` reads.
template <class T, class Decode>
Decoded<std::vector<T>> read_sequence(const Node& node, Decode decode) {
    if (!node.json().is_array()) return invalid_type(node, "a sequence");
    std::vector<T> items;
    const std::vector<Node> elements = node.document->elements(node);
    items.reserve(elements.size());
    for (const Node& element : elements) {
        auto item = decode(element);
        if (!item) return std::unexpected(std::move(item).error());
        items.push_back(std::move(*item));
    }
    return items;
}

// One field of a record: its key, whether it must be present, and how it is read into
// the record (which starts out holding every default).
template <class T>
struct FieldRule {
    std::string_view key;
    bool required;
    Decoded<void> (*decode)(const Node&, T&);
};

namespace detail {
std::unexpected<std::string> missing_field(const Node& node, std::string_view key);
std::unexpected<std::string> duplicate_field(const Node& node, std::string_view key);
std::unexpected<std::string> invalid_length(const Node& node, std::size_t length, std::string_view record,
                                            std::size_t fields);
}  // namespace detail

// `record` is the name used in messages ("Manifest" gives "struct Manifest").
template <class T, std::size_t N>
Decoded<T> read_record(const Node& node, std::string_view record, const std::array<FieldRule<T>, N>& fields) {
    T out{};
    if (node.json().is_object()) {
        std::array<bool, N> seen{};
        for (const auto& [key, value] : node.document->members(node)) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != key) continue;
                if (seen[i]) return detail::duplicate_field(value, key);
                seen[i] = true;
                auto done = fields[i].decode(value, out);
                if (!done) return std::unexpected(std::move(done).error());
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required && !seen[i]) return detail::missing_field(node, fields[i].key);
        }
        return out;
    }
    if (node.json().is_array()) {
        const std::vector<Node> elements = node.document->elements(node);
        if (elements.size() > N) return detail::invalid_length(node, elements.size(), record, N);
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= elements.size()) {
                if (fields[i].required) return detail::invalid_length(node, elements.size(), record, N);
                continue;
            }
            auto done = fields[i].decode(elements[i], out);
            if (!done) return std::unexpected(std::move(done).error());
        }
        return out;
    }
    return invalid_type(node, "struct " + std::string(record));
}

}  // namespace vss::protocol::record
