/*
 * Splits a JSON object into top-level members, lets callers edit them, and joins them again as
 * compact JSON. Each member carries a parsed value and a separate text: the text is what gets
 * written, the value is what the written result is checked against. Whoever sets a member must
 * therefore supply a value and text that agree, or encoding fails.
 */
#include "engine/forward/json_members.hpp"

#include <algorithm>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vss::engine {

namespace {

namespace json = core::json;

// Used for the first read and the read-back alike, so both treat repeated members the same way. A
// null `spans` asks for no positions.
json::ReadOptions member_read_options(std::vector<json::RootMemberSpan>* spans) {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::last_wins;
    options.root_spans = spans;
    return options;
}

// Whether the value holds a number the value type keeps only approximately: the reader
// turns every number with a fraction or exponent, and every integer beyond 64 bits, into
// a floating-point value.
bool holds_inexact_number(const json::Value& value) {
    // Recurses through arrays and objects, so one inexact number at any depth makes the whole
    // top-level member keep its source spelling.
    switch (value.kind()) {
        case json::Kind::floating: return true;
        case json::Kind::array:
            return std::any_of(value.as_array()->begin(), value.as_array()->end(), holds_inexact_number);
        case json::Kind::object:
            return std::any_of(value.as_object()->begin(), value.as_object()->end(),
                               [](const json::Member& m) { return holds_inexact_number(m.value); });
        default: return false;
    }
}

// The source spelling of a value with the whitespace between its tokens dropped.
std::string without_insignificant_whitespace(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    bool in_string = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (in_string) {
            out += c;
            // An escape is copied as a pair, so an escaped quote does not end the string.
            // Otherwise the spaces after it would be dropped as if they stood between tokens.
            if (c == '\\' && i + 1 < source.size()) {
                out += source[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

// Built from the values alone, ignoring the texts, which makes it an independent side for the
// check in encode_json_members.
json::Value as_object(const JsonMembers& members) {
    json::Value object = json::Value::object();
    for (const JsonMember& m : members.members) object.insert(m.key, m.value);
    return object;
}

}  // namespace

// A replaced member keeps its position, and its value and text change together.
void JsonMembers::set(JsonMember member) {
    for (JsonMember& existing : members) {
        if (existing.key == member.key) {
            existing = std::move(member);
            return;
        }
    }
    members.push_back(std::move(member));
}

bool JsonMembers::swap_remove(std::string_view key) {
    auto it = std::find_if(members.begin(), members.end(), [&](const JsonMember& m) { return m.key == key; });
    if (it == members.end()) return false;
    // Skipped when the match is itself the last member, which would otherwise be moved onto
    // itself. Removing b from a, b, c, d leaves a, d, c.
    if (it != members.end() - 1) *it = std::move(members.back());
    members.pop_back();
    return true;
}

std::vector<std::string> JsonMembers::keys() const {
    std::vector<std::string> out;
    out.reserve(members.size());
    for (const JsonMember& m : members) out.push_back(m.key);
    return out;
}

ParsedJsonMembers parse_json_members(std::string_view text) {
    std::vector<json::RootMemberSpan> spans;
    auto value = json::parse(text, member_read_options(&spans));
    // Both early returns leave the members empty, so callers must look at the shape to tell them
    // from an empty object.
    if (!value) return ParsedJsonMembers{JsonShape::not_json, {}};
    if (!value->is_object()) return ParsedJsonMembers{JsonShape::not_object, {}};
    ParsedJsonMembers parsed{JsonShape::object, {}};
    for (json::Member& m : *value->as_object()) {
        std::string spelling;
        if (holds_inexact_number(m.value)) {
            // A repeated member holds its last value, so its last occurrence is the source.
            auto span = std::find_if(spans.rbegin(), spans.rend(),
                                     [&](const json::RootMemberSpan& s) { return s.key == m.key; });
            // For {"a": 1.50, "a": [2.0, 3]} the reverse search finds the second span, and the
            // text becomes [2.0,3], with the zero after the point kept.
            spelling = without_insignificant_whitespace(
                text.substr(span->value_begin, span->value_end - span->value_begin));
        } else {
            spelling = json::to_compact(m.value);
        }
        // Key and value are moved out last, since the span search and the compact writer above
        // still read them.
        parsed.members.members.push_back(JsonMember{std::move(m.key), std::move(m.value), std::move(spelling)});
    }
    return parsed;
}

core::Result<std::string> encode_json_members(const JsonMembers& members, const std::string& shown) {
    std::string out = "{";
    for (const JsonMember& m : members.members) {
        // The text starts as a lone brace, so a size above one means a member has already been
        // written.
        if (out.size() > 1) out += ',';
        json::write_canonical_json_string(m.key, out);
        out += ':';
        out += m.text;
    }
    out += '}';
    // Catches a member text that is not valid JSON or does not match its value. The comparison is
    // by value, so a kept spelling such as 1.50 passes.
    auto reread = json::parse(out, member_read_options(nullptr));
    if (!reread || !(*reread == as_object(members))) {
        return core::fail(core::ProviderErrorKind::state_unavailable, "cannot encode " + shown);
    }
    return out;
}

}  // namespace vss::engine
