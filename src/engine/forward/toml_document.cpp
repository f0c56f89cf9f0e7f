#include "engine/forward/toml_document.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

// Header-only, with its own error values instead of exceptions. The library asserts some
// expectations about its input that a malformed file can break (a "[[" at a line end, for
// one) and then reports the error itself; its assertions are off, as in a build with
// NDEBUG, so that a user's broken file is refused rather than ending the process.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include "engine/forward/toml_splicer.hpp"

namespace vss::engine {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The length and code point of the UTF-8 sequence at `at`; none for a byte that starts
// no sequence or a sequence cut short.
std::optional<std::pair<std::size_t, char32_t>> decode_utf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    return std::pair{length, code};
}

std::size_t run_of(std::string_view text, std::size_t at, char c) {
    std::size_t n = 0;
    while (at + n < text.size() && text[at + n] == c) ++n;
    return n;
}

// Where the text outside strings and comments stands in TOML's grammar, as far as it
// decides whether a quote opens a string: only where a key or a value may begin (a line's
// first key, a header's, a segment after the dot of a dotted key, a value after "=", an
// element of an array, a key of an inline table). Anywhere else the library reads a
// quote as part of the key or value it is reading, a value running on to white space,
// ",", "]", "}" or "#", so what follows such a quote is outside any string. Past the
// first error the position may be followed less closely: the library reads no further
// than the end of the key or value that error is in.
class GrammarPosition {
public:
    bool string_may_open() const { return at_ == At::line || at_ == At::header || at_ == At::key || at_ == At::value; }

    // A string opens here; the position is then the one after it.
    void open_string() { at_ = at_ == At::value ? At::after_value : At::after_key; }

    // A character outside strings and comments, a quote that opens none among them.
    void step(char c) {
        if (c == ' ' || c == '\t' || c == '\r') return;
        if (c == '\n') {
            // Only an array runs on over lines (an inline table may not).
            if (nested_.empty()) at_ = At::line;
            return;
        }
        switch (at_) {
            case At::line:
            case At::header:
                if (c == '[') {
                    at_ = at_ == At::line ? At::header : At::key;
                    return;
                }
                at_ = is_bare_key_char(c) ? At::after_key : At::other;
                return;
            case At::key:
                if (c == '}' && inside('{')) {
                    nested_.pop_back();
                    at_ = At::after_value;
                    return;
                }
                at_ = is_bare_key_char(c) ? At::after_key : At::other;
                return;
            case At::after_key:
                if (c == '.') {
                    at_ = At::key;
                } else if (c == '=') {
                    at_ = At::value;
                } else if (!is_bare_key_char(c)) {
                    at_ = At::other;
                }
                return;
            case At::value:
                if (c == '[') {
                    nested_.push_back('[');
                } else if (c == '{') {
                    nested_.push_back('{');
                    at_ = At::key;
                } else if (c == ']' && inside('[')) {
                    nested_.pop_back();
                    at_ = At::after_value;
                } else {
                    at_ = c == ',' || c == ']' || c == '}' ? At::other : At::after_value;
                }
                return;
            case At::after_value:
                if (c == ',') {
                    at_ = inside('[') ? At::value : inside('{') ? At::key : At::other;
                } else if ((c == ']' && inside('[')) || (c == '}' && inside('{'))) {
                    nested_.pop_back();
                } else if (c == ']' || c == '}') {
                    at_ = At::other;
                }
                return;
            case At::other: return;
        }
    }

private:
    enum class At : std::uint8_t { line, header, key, after_key, value, after_value, other };

    bool inside(char bracket) const { return !nested_.empty() && nested_.back() == bracket; }

    At at_ = At::line;
    std::string nested_;  // the open arrays ("[") and inline tables ("{"), innermost last
};

}  // namespace

// toml++ 3.3.0 asks whether a character is white space wherever white space may stand
// outside a string, and its answer for many non-ASCII characters (U+00A1 to U+0499, most
// of U+2C5E to U+3057, U+FB26 to U+FEFE) runs into a point marked unreachable: undefined
// behaviour. TOML 1.0 has non-ASCII characters only in strings and comments, so any
// other one (a byte order mark at the start aside) is refused here. Inside a multi-line
// basic string the library asks the same of the character after a backslash (an escape
// that is not ASCII is invalid anyway: refused) and of the first character after the
// white space that a line-ending backslash trims (valid: handed over as its \U escape,
// which reads as the same string). Literal strings and comments are read without it.
// Which quotes open strings is decided as the library decides it (GrammarPosition).
std::optional<std::string> toml_library_text(std::string_view text) {
    enum class In : std::uint8_t { document, basic, multi_basic, literal, multi_literal };
    std::string out;
    std::size_t copied = 0;  // text before this offset is in `out` already
    In in = In::document;
    GrammarPosition grammar;
    std::size_t pos = text.starts_with(BOM) ? BOM.size() : 0;
    while (pos < text.size()) {
        const char c = text[pos];
        switch (in) {
            case In::document:
                if ((static_cast<unsigned char>(c) & 0x80) != 0) return std::nullopt;
                if (c == '#') {
                    pos = text.find('\n', pos);
                    if (pos == std::string_view::npos) pos = text.size();
                } else if ((c == '"' || c == '\'') && grammar.string_may_open()) {
                    grammar.open_string();
                    const bool multi = run_of(text, pos, c) >= 3;
                    in = c == '"' ? (multi ? In::multi_basic : In::basic) : (multi ? In::multi_literal : In::literal);
                    pos += multi ? 3 : 1;
                } else {
                    grammar.step(c);
                    ++pos;
                }
                break;
            case In::basic:
            case In::literal: {
                const char quote = in == In::basic ? '"' : '\'';
                if (c == '\n') {
                    in = In::document;  // a string left open: its line end is the document's
                    break;
                }
                if (c == quote) in = In::document;
                pos += in == In::basic && c == '\\' ? 2 : 1;
                break;
            }
            case In::multi_literal:
            case In::multi_basic: {
                const char quote = in == In::multi_basic ? '"' : '\'';
                if (c == quote) {
                    const std::size_t n = run_of(text, pos, quote);
                    if (n >= 3) in = In::document;
                    pos += std::min<std::size_t>(n, 5);
                    break;
                }
                if (in == In::multi_literal || c != '\\') {
                    ++pos;
                    break;
                }
                std::size_t next = pos + 1;
                if (next < text.size() && (static_cast<unsigned char>(text[next]) & 0x80) != 0) return std::nullopt;
                if (next >= text.size() || std::string_view(" \t\r\n").find(text[next]) == std::string_view::npos) {
                    pos = next + 1;  // an ordinary escape
                    break;
                }
                // A line-ending backslash: blanks, the line end, then white space the
                // string leaves out up to its next character.
                while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
                if (next < text.size() && (static_cast<unsigned char>(text[next]) & 0x80) != 0) return std::nullopt;
                while (next < text.size() && std::string_view(" \t\r\n").find(text[next]) != std::string_view::npos) {
                    ++next;
                }
                pos = next;
                if (next < text.size() && (static_cast<unsigned char>(text[next]) & 0x80) != 0) {
                    const auto decoded = decode_utf8(text, next);
                    if (!decoded) return std::nullopt;
                    char escape[11];
                    std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(decoded->second));
                    out.append(text.substr(copied, next - copied));
                    out.append(escape);
                    pos = copied = next + decoded->first;
                }
                break;
            }
        }
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

namespace {

std::optional<toml::table> parse_document(std::string_view text) {
    std::optional<std::string> safe = toml_library_text(text);
    if (!safe) return std::nullopt;
    toml::parse_result result = toml::parse(*safe);
    if (!result) return std::nullopt;
    return std::move(result).table();
}

bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_node(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml::node_type::table: {
            const toml::table& ta = *a.as_table();
            const toml::table& tb = *b.as_table();
            if (ta.size() != tb.size()) return false;
            for (const auto& [key, value] : ta) {
                const toml::node* other = tb.get(key.str());
                if (other == nullptr || !same_node(value, *other)) return false;
            }
            return true;
        }
        case toml::node_type::array: {
            const toml::array& aa = *a.as_array();
            const toml::array& ab = *b.as_array();
            if (aa.size() != ab.size()) return false;
            for (std::size_t i = 0; i < aa.size(); ++i) {
                if (!same_node(aa[i], ab[i])) return false;
            }
            return true;
        }
        case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
        case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
        case toml::node_type::floating_point:
            return same_bits(a.as_floating_point()->get(), b.as_floating_point()->get());
        case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
        case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
        case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
        case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
        case toml::node_type::none: return true;
    }
    return false;
}

// The item in a form equal for two items exactly when same_node finds them equal: each
// node tagged by its kind, texts and counts length-prefixed, a table's keys in the
// library's (sorted) order, a floating-point number by its bits (every NaN alike).
void encode_node(const toml::node& node, std::string& out) {
    const auto text = [&out](std::string_view bytes) {
        out += std::to_string(bytes.size());
        out += ':';
        out += bytes;
    };
    const auto date = [&out](const toml::date& d) {
        out += std::to_string(d.year) + '-' + std::to_string(d.month) + '-' + std::to_string(d.day) + ';';
    };
    const auto time = [&out](const toml::time& t) {
        out += std::to_string(t.hour) + ':' + std::to_string(t.minute) + ':' + std::to_string(t.second) + '.' +
               std::to_string(t.nanosecond) + ';';
    };
    switch (node.type()) {
        case toml::node_type::table:
            out += 'T';
            out += std::to_string(node.as_table()->size()) + ';';
            for (const auto& [key, value] : *node.as_table()) {
                text(key.str());
                encode_node(value, out);
            }
            return;
        case toml::node_type::array:
            out += 'A';
            out += std::to_string(node.as_array()->size()) + ';';
            for (const toml::node& element : *node.as_array()) encode_node(element, out);
            return;
        case toml::node_type::string:
            out += 'S';
            text(node.as_string()->get());
            return;
        case toml::node_type::integer: out += 'I' + std::to_string(node.as_integer()->get()) + ';'; return;
        case toml::node_type::floating_point: {
            const double value = node.as_floating_point()->get();
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            out += std::isnan(value) ? std::string("Fnan;") : 'F' + std::to_string(bits) + ';';
            return;
        }
        case toml::node_type::boolean: out += node.as_boolean()->get() ? "B1" : "B0"; return;
        case toml::node_type::date:
            out += 'D';
            date(node.as_date()->get());
            return;
        case toml::node_type::time:
            out += 'H';
            time(node.as_time()->get());
            return;
        case toml::node_type::date_time: {
            const toml::date_time& at = node.as_date_time()->get();
            out += 'W';
            date(at.date);
            time(at.time);
            out += at.offset ? std::to_string(at.offset->minutes) + ';' : std::string("local;");
            return;
        }
        case toml::node_type::none: out += 'N'; return;
    }
}

}  // namespace

std::optional<std::string> toml_root_item_form(std::string_view text, std::string_view key) {
    std::optional<toml::table> document = parse_document(text);
    const toml::node* item = document ? document->get(key) : nullptr;
    if (item == nullptr) return std::nullopt;
    std::string form;
    encode_node(*item, form);
    return form;
}

bool toml_document_parses(std::string_view text) { return parse_document(text).has_value(); }

bool toml_root_item_is_table(std::string_view text, std::string_view key) {
    std::optional<toml::table> document = parse_document(text);
    if (!document) return false;
    const toml::node* item = document->get(key);
    return item != nullptr && item->is_table();
}

bool toml_edit_matches(std::string_view current, std::string_view result, const std::vector<std::string>& withdrawn,
                       const std::string* owned_key, std::string_view desired) {
    std::optional<toml::table> expected = parse_document(current);
    std::optional<toml::table> edited = parse_document(result);
    if (!expected || !edited) return false;
    for (const std::string& key : withdrawn) expected->erase(key);
    if (owned_key != nullptr) {
        std::optional<toml::table> wanted = parse_document(desired);
        if (!wanted) return false;
        const toml::node* item = wanted->get(*owned_key);
        if (item == nullptr || !item->is_table()) return false;
        expected->insert_or_assign(*owned_key, *item->as_table());
    }
    return same_node(*expected, *edited);
}

}  // namespace vss::engine
