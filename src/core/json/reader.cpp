/*
 * Turns JSON text into a Value tree by recursive descent, with comments and trailing commas
 * accepted on request, and reports the first fault by byte offset and by line and column. parse()
 * empties the caller's span lists and runs a Parser over the text; the first byte of a value picks
 * its reader, and arrays and objects call back into parse_value() for what they hold. The readers
 * share one cursor and on success leave it just past what they consumed. Failure travels as a
 * false return plus a sticky flag, so skip_space(), which returns nothing, has to be followed by a
 * look at failed_.
 */
#include "core/json/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "core/json/utf8.hpp"

namespace vss::core::json {

namespace {

// Nesting is bounded by ReadOptions::max_depth and, whatever a caller asks, by this
// ceiling, so that recursion here and in every writer, comparison and destructor stays
// shallow.
constexpr std::size_t DEPTH_CEILING = 1024;

// Finds the earlier member of an object with a given name: a scan while the object is
// small, a hash of the names seen once it grows, so that a wide object is read in time
// linear in its members rather than quadratic.
class MemberNames {
public:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    explicit MemberNames(std::size_t* comparisons) : comparisons_(comparisons) {}

    // Returns the index in `members` of the member named `key`, or NONE. The same object must be
    // passed on each call, since the hash remembers how many of its members it has taken in.
    // Nothing is hashed below SCAN_LIMIT; the first call that sees 16 members indexes all 16, and
    // later calls add only those appended since.
    std::size_t find(const Object& members, std::string_view key) {
        if (members.size() < SCAN_LIMIT) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (same(members[i].key, key)) return i;
            }
            return NONE;
        }
        // Members are only ever appended, so indexing the new ones keeps the hash whole.
        for (; indexed_ < members.size(); ++indexed_) index_.emplace(hash_(members[indexed_].key), indexed_);
        // Different names may share a hash, so the range holds candidates only and the names
        // themselves are compared.
        auto [first, last] = index_.equal_range(hash_(key));
        for (auto it = first; it != last; ++it) {
            if (same(members[it->second].key, key)) return it->second;
        }
        return NONE;
    }

private:
    static constexpr std::size_t SCAN_LIMIT = 16;

    bool same(std::string_view name, std::string_view key) const {
        // The counter is optional and belongs to the caller; it goes up once per pair of names
        // compared, whether by scan or by hash.
        if (comparisons_) ++*comparisons_;
        return name == key;
    }

    std::size_t* comparisons_;
    std::hash<std::string_view> hash_;
    // From hash to position in the object. Positions stay right when the object's storage moves,
    // and replacing a member's value in place does not disturb them.
    std::unordered_multimap<std::size_t, std::size_t> index_;
    std::size_t indexed_ = 0;
};

// One pass over one text. The text is viewed and the options are referenced, not copied, so both
// must outlive the parser. The cursor, depth and counters are not rewound, so an instance serves
// for a single run().
class Parser {
public:
    Parser(std::string_view text, const ReadOptions& options)
        : s_(text), opt_(options), depth_limit_(std::min(options.max_depth, DEPTH_CEILING)) {}

    // Accepts exactly one value with optional space around it. Empty text fails in parse_value()
    // with "EOF while parsing a value", and anything left after the value, as the second number in
    // "1 2", is refused as trailing characters.
    std::expected<Value, ReadError> run() {
        skip_space();
        if (failed_) return std::unexpected(error_);
        Value v;
        if (!parse_value(v, true)) return std::unexpected(error_);
        skip_space();
        if (failed_) return std::unexpected(error_);
        if (pos_ < s_.size()) {
            fail("trailing characters");
            return std::unexpected(error_);
        }
        return v;
    }

private:
    std::string_view s_;
    const ReadOptions& opt_;
    std::size_t depth_limit_;
    std::size_t pos_ = 0;
    // Arrays and objects open at the cursor. A reader that fails leaves it raised, which does no
    // harm because the whole parse ends there.
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    bool failed_ = false;
    ReadError error_;

    bool fail(std::string_view what) { return fail_at(what, pos_); }

    // Records a failure and returns false, so that callers can write `return fail(...)`. Only the
    // first failure is kept: a later one, met while unwinding, cannot overwrite the more exact
    // position. text_position() walks the text from its start, and this early return also limits
    // that cost to one walk.
    bool fail_at(std::string_view what, std::size_t at) {
        if (failed_) return false;
        failed_ = true;
        error_.offset = at;
        error_.message = std::string(what) + " at " + text_position(s_, at);
        return false;
    }

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }

    // Moves over blanks and, when allowed, comments. A slash that opens no comment is left at the
    // cursor for the caller to refuse as an unexpected byte. The only failure is an unclosed block
    // comment, which shows in failed_ alone.
    void skip_space() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (c == '/' && opt_.allow_comments && pos_ + 1 < s_.size()) {
                char n = s_[pos_ + 1];
                if (n == '/') {
                    pos_ += 2;
                    while (!at_end() && peek() != '\n') ++pos_;
                } else if (n == '*') {
                    std::size_t start = pos_;
                    pos_ += 2;
                    bool closed = false;
                    while (pos_ + 1 < s_.size()) {
                        if (s_[pos_] == '*' && s_[pos_ + 1] == '/') {
                            pos_ += 2;
                            closed = true;
                            break;
                        }
                        ++pos_;
                    }
                    if (!closed) {
                        // Reported where the comment opens, since the end of the text would say
                        // nothing about which comment is unclosed.
                        fail_at("EOF while parsing a comment", start);
                        pos_ = s_.size();
                        return;
                    }
                } else {
                    return;
                }
            } else {
                return;
            }
        }
    }

    bool count_value() {
        // Arrays and objects count as well as what they hold, while member names do not:
        // {"a":[1,2]} is four values. Exactly max_values of them are accepted.
        if (++values_ > opt_.max_values) return fail("too many values");
        return true;
    }

    // Reads one value at the cursor, which must already be past any space. `root` is true only for
    // the outermost value and matters only to objects, which then record their member spans.
    bool parse_value(Value& out, bool root = false) {
        if (at_end()) return fail("EOF while parsing a value");
        if (!count_value()) return false;
        std::vector<ValueSpan>* spans = opt_.value_spans;
        if (spans == nullptr) return parse_value_here(out, root);
        // The slot is taken before the children are read, so spans stand in the order the values
        // begin. It is kept as an index because nested values push to the same vector and may move
        // it. `next` becomes the index after the whole subtree: for "[1,2]" the array in slot 0
        // gets end 5 and next 3, and its first element in slot 1 gets next 2, so a reader can step
        // over a value without visiting its children.
        std::size_t slot = spans->size();
        spans->push_back(ValueSpan{pos_, 0, 0});
        if (!parse_value_here(out, root)) return false;
        (*spans)[slot].end = pos_;
        (*spans)[slot].next = spans->size();
        return true;
    }

    bool parse_value_here(Value& out, bool root) {
        char c = peek();
        switch (c) {
            case '{': return parse_object(out, root);
            case '[': return parse_array(out);
            case '"': {
                std::string str;
                if (!parse_string(str)) return false;
                out = Value(std::move(str));
                return true;
            }
            case 't': return parse_literal("true", Value(true), out);
            case 'f': return parse_literal("false", Value(false), out);
            case 'n': return parse_literal("null", Value(nullptr), out);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
                return fail("expected value");
        }
    }

    // Only the word itself is matched; what follows is judged by the caller, so "truex" at the top
    // level fails as trailing characters. A text that stops inside the word, such as "nul", is an
    // unexpected end, while "nulx" fails at offset 3.
    bool parse_literal(std::string_view word, Value v, Value& out) {
        if (s_.substr(pos_, word.size()) != word) {
            // Point at the first byte that differs, like the rest of the reader.
            std::size_t i = 0;
            while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
            if (pos_ + i >= s_.size()) return fail_at("EOF while parsing a value", s_.size());
            return fail_at("expected ident", pos_ + i);
        }
        pos_ += word.size();
        out = std::move(v);
        return true;
    }

    bool enter() {
        // The count is raised before the test, so a limit of N admits N - 1 nested containers, and
        // a limit of 0 or 1 refuses even "[]". Each success must be paired with a --depth_ on the
        // way out, or siblings would add up as if nested.
        if (++depth_ >= depth_limit_) return fail("recursion limit exceeded");
        return true;
    }

    bool parse_array(Value& out) {
        if (!enter()) return false;
        ++pos_;  // '['
        Array items;
        skip_space();
        if (failed_) return false;
        // The empty array is settled before the loop, which demands a value first. That keeps
        // "[,]" an error even where trailing commas are allowed.
        if (!at_end() && peek() == ']') {
            ++pos_;
            --depth_;
            out = Value(std::move(items));
            return true;
        }
        while (true) {
            skip_space();
            if (failed_) return false;
            if (at_end()) return fail("EOF while parsing a list");
            Value item;
            if (!parse_value(item)) return false;
            items.push_back(std::move(item));
            skip_space();
            if (failed_) return false;
            if (at_end()) return fail("EOF while parsing a list");
            char c = peek();
            if (c == ']') {
                ++pos_;
                break;
            }
            if (c != ',') return fail("expected `,` or `]`");
            ++pos_;
            skip_space();
            if (failed_) return false;
            // A bracket here can only follow a comma. If the text ends here instead, the next pass
            // reports the unexpected end.
            if (!at_end() && peek() == ']') {
                if (!opt_.allow_trailing_commas) return fail("trailing comma");
                ++pos_;
                break;
            }
        }
        --depth_;
        out = Value(std::move(items));
        return true;
    }

    bool parse_object(Value& out, bool root) {
        if (!enter()) return false;
        ++pos_;  // '{'
        Object members;
        MemberNames names(opt_.name_comparisons);
        skip_space();
        if (failed_) return false;
        if (!at_end() && peek() == '}') {
            ++pos_;
            --depth_;
            out = Value(std::move(members));
            return true;
        }
        while (true) {
            skip_space();
            if (failed_) return false;
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail("key must be a string");
            // Offset of the opening quote. It serves the root span and also the position of a
            // repeated name, which is noticed only after its value has been read.
            std::size_t key_begin = pos_;
            std::string key;
            if (!parse_string(key)) return false;
            skip_space();
            if (failed_) return false;
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            ++pos_;
            skip_space();
            if (failed_) return false;
            std::size_t value_begin = pos_;
            Value v;
            if (!parse_value(v)) return false;
            std::size_t value_end = pos_;
            // The offsets cover the bare value without the space around it: in {"a": 1} the key
            // begins at 1 and the value runs from 6 up to, not including, 7. The key is copied
            // here because add_member() takes the original.
            if (root && opt_.root_spans) {
                // One row per occurrence, repeated keys included, as they stand in the text.
                opt_.root_spans->push_back(RootMemberSpan{key, key_begin, value_begin, value_end});
            }
            if (!add_member(members, names, std::move(key), std::move(v), key_begin)) return false;
            skip_space();
            if (failed_) return false;
            if (at_end()) return fail("EOF while parsing an object");
            char c = peek();
            if (c == '}') {
                ++pos_;
                break;
            }
            if (c != ',') return fail("expected `,` or `}`");
            ++pos_;
            skip_space();
            if (failed_) return false;
            if (!at_end() && peek() == '}') {
                if (!opt_.allow_trailing_commas) return fail("trailing comma");
                ++pos_;
                break;
            }
        }
        --depth_;
        out = Value(std::move(members));
        return true;
    }

    bool add_member(Object& members, MemberNames& names, std::string key, Value v, std::size_t key_begin) {
        if (opt_.duplicates != Duplicates::keep) {
            if (std::size_t earlier = names.find(members, key); earlier != MemberNames::NONE) {
                if (opt_.duplicates == Duplicates::refuse) {
                    fail_at("duplicate field `" + lossy_utf8(key) + "`", key_begin);
                    // Set after fail_at(), which fills in only the offset and message, so that a
                    // caller can tell this refusal from a syntax error without reading the text of
                    // the message.
                    error_.repeated_member = true;
                    return false;
                }
                // The last value wins but the member stays where the name first appeared:
                // {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
                members[earlier].value = std::move(v);
                return true;
            }
        }
        members.push_back(Member{std::move(key), std::move(v)});
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(std::uint32_t& out) {
        if (pos_ + 4 > s_.size()) {
            pos_ = s_.size();
            return fail("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int d = hex_digit(s_[pos_]);
            if (d < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(d);
            ++pos_;
        }
        out = v;
        return true;
    }

    // Appends the decoded string to `out`, with the cursor on the opening quote. Plain bytes are
    // not copied one at a time: `run` marks where the current stretch began, and it is appended
    // whole at an escape or at the closing quote.
    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        std::size_t run = pos_;
        while (true) {
            if (at_end()) return fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                out.append(s_.substr(run, pos_ - run));
                ++pos_;
                break;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                out.append(s_.substr(run, pos_ - run));
                ++pos_;
                if (at_end()) return fail("EOF while parsing a string");
                char e = peek();
                ++pos_;
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        std::uint32_t cp = 0;
                        if (!read_hex4(cp)) return false;
                        // Surrogates are valid only as a leading and trailing pair, so no lone
                        // half ever reaches append_utf8().
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                                return fail("lone leading surrogate in hex escape");
                            }
                            pos_ += 2;
                            std::uint32_t lo = 0;
                            if (!read_hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    // The cursor has already passed the escape letter; stepping back makes the
                    // error point at it.
                    default: --pos_; return fail("invalid escape");
                }
                // The next stretch starts after the escape, whose decoded form is already in
                // `out`; without this its raw bytes would be appended too.
                run = pos_;
                continue;
            }
            if (c < 0x80) {
                ++pos_;
                continue;
            }
            // Validate one multi-byte character in place.
            std::size_t len = utf8_sequence_at(pos_);
            if (len == 0) return fail("invalid UTF-8 in string");
            pos_ += len;
        }
        return true;
    }

    // Length of the multi-byte character at `i`, or 0 if there is none. The shortest valid prefix
    // is taken, which is one character because no shorter prefix of a longer one is valid. The
    // length is capped by the bytes left, so a sequence cut off by the end of the text gives 0.
    std::size_t utf8_sequence_at(std::size_t i) const {
        std::size_t max = std::min<std::size_t>(4, s_.size() - i);
        for (std::size_t len = 2; len <= max; ++len) {
            if (is_valid_utf8(s_.substr(i, len))) return len;
        }
        return 0;
    }

    // Checks the JSON number grammar by hand before converting, since strtod() alone would also
    // take forms JSON forbids. Whole numbers that fit 64 bits stay exact; those with a fraction or
    // exponent, and those too large, become floating.
    bool parse_number(Value& out) {
        std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        } else {
            return fail("invalid number");
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end()) return fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) return fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        std::string_view text = s_.substr(start, pos_ - start);
        if (!is_float) {
            std::string_view digits = negative ? text.substr(1) : text;
            // Magnitude, when it fits 64 bits.
            std::uint64_t magnitude = 0;
            // The largest 64-bit value has 20 digits, and leading zeros were refused above, so a
            // longer text cannot fit.
            bool fits = digits.size() <= 20;
            for (char d : digits) {
                if (!fits) break;
                std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
                // Tests before multiplying, so nothing wraps. With 1844674407370955161 gathered, a
                // next digit of 5 reaches the maximum exactly and passes, while 6 lowers the
                // quotient to ...160 and is refused.
                if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
                else magnitude = magnitude * 10 + digit;
            }
            if (fits && !negative) {
                out = Value(magnitude);
                return true;
            }
            // Zero is left out so that "-0" goes on to strtod() and keeps its sign, which an
            // integer cannot hold. The bound includes 2^63, the magnitude of the smallest signed
            // value.
            if (fits && negative && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                // Negated while unsigned, because 2^63 has no positive signed counterpart: the
                // subtraction wraps and the cast gives the negative number.
                out = Value(static_cast<std::int64_t>(0 - magnitude));
                return true;
            }
        }
        // strtod() needs a terminated string, which a view into the text is not.
        std::string copy(text);
        errno = 0;
        double d = std::strtod(copy.c_str(), nullptr);
        // Overflow such as 1e400 is refused, at the first byte of the number. A value too small to
        // represent is accepted as whatever strtod() rounds it to.
        if (std::isinf(d)) return fail_at("number out of range", start);
        out = Value::floating(d);
        return true;
    }
};

}  // namespace

std::string text_position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, ReadError> parse(std::string_view text, const ReadOptions& options) {
    // Both lists are emptied first so that rows of an earlier parse do not mix in. After a failed
    // parse they may hold rows for the part already read, so they are meaningful only on success.
    if (options.root_spans) options.root_spans->clear();
    if (options.value_spans) options.value_spans->clear();
    return Parser(text, options).run();
}

// Only the two syntax allowances differ from the defaults; limits and the handling of repeated
// names stay as ReadOptions sets them.
ReadOptions jsonc_options() {
    ReadOptions o;
    o.allow_comments = true;
    o.allow_trailing_commas = true;
    return o;
}

}  // namespace vss::core::json
