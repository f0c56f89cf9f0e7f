/*
 * Turns a JSON value into text in compact, indented or canonical form. Each form is a recursive
 * walk that appends to a string; they share the string escaping, and the indented and canonical
 * walks hand scalars to the compact one. The canonical walk also sorts members and stops with an
 * error at the first floating-point number. CompactStream produces the compact text from a
 * sequence of calls, gathering it in a buffer that goes to the sink once it reaches CHUNK bytes.
 * Its two stacks, one of closing brackets and one of first-element flags, grow and shrink
 * together, so begin and end calls must balance.
 */
#include "core/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "core/json/utf8.hpp"

namespace vss::core::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void write_unsigned(std::uint64_t n, std::string& out) {
    // The longest unsigned 64-bit number has 20 digits, so to_chars cannot run out of room and its
    // error code needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void write_negative(std::int64_t n, std::string& out) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

// Shortest round-trip digits laid out the way the usual JSON writers print doubles:
// plain decimal with ".0" for integral values up to 16 digits, otherwise d.ddde-7 style.
void write_float(double d, std::string& out) {
    // JSON has no spelling for NaN or infinity, so both become null and do not read back as
    // numbers.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so the plus is skipped: 1.2345e+03 gives digits
    // 12345 and exponent 3.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // Trim trailing zeros of the significand (scientific output has none but "0e+00").
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int length = static_cast<int>(digits.size());
    int kk = exponent + 1;  // position of the decimal point relative to the digits
    if (negative) out += '-';
    // Zero is handled after the sign, so negative zero comes out as -0.0.
    if (d == 0) {
        out += "0.0";
        return;
    }
    // For 100 the digits are 1 and kk is 3, so two zeros are appended, giving 100.0. 1e15 has kk
    // 16 and is still written plainly, while 1e16 has kk 17 and takes the exponent form.
    if (length <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        // 1234.5 has digits 12345 and kk 4: four digits, the point, then 5.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // 0.001 has digits 1 and kk -2, giving two zeros after the point. 1e-5 (kk -4) is the
        // smallest power of ten written this way; 1e-6 takes the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        // kk - 1 is the scientific exponent again, written without a plus sign or padding: 1e-7,
        // 1.5e20.
        out += 'e';
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
}

void write_compact_impl(const Value& v, std::string& out) {
    switch (v.kind()) {
        case Kind::null: out += "null"; break;
        case Kind::boolean: out += *v.as_bool() ? "true" : "false"; break;
        case Kind::unsigned_integer: write_unsigned(v.unsigned_value(), out); break;
        case Kind::negative_integer: write_negative(v.negative_value(), out); break;
        case Kind::floating: write_float(v.float_value(), out); break;
        case Kind::string: write_canonical_json_string(*v.as_string(), out); break;
        case Kind::array: {
            out += '[';
            bool first = true;
            for (const Value& item : *v.as_array()) {
                if (!first) out += ',';
                first = false;
                write_compact_impl(item, out);
            }
            out += ']';
            break;
        }
        case Kind::object: {
            out += '{';
            bool first = true;
            for (const Member& m : *v.as_object()) {
                if (!first) out += ',';
                first = false;
                write_canonical_json_string(m.key, out);
                out += ':';
                write_compact_impl(m.value, out);
            }
            out += '}';
            break;
        }
    }
}

void write_pretty_impl(const Value& v, std::string& out, std::size_t indent) {
    auto newline = [&](std::size_t level) {
        out += '\n';
        out.append(level * 2, ' ');
    };
    switch (v.kind()) {
        case Kind::array: {
            const Array& a = *v.as_array();
            if (a.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out += ',';
                newline(indent + 1);
                write_pretty_impl(a[i], out, indent + 1);
            }
            newline(indent);
            out += ']';
            return;
        }
        case Kind::object: {
            const Object& o = *v.as_object();
            if (o.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            for (std::size_t i = 0; i < o.size(); ++i) {
                if (i) out += ',';
                newline(indent + 1);
                write_canonical_json_string(o[i].key, out);
                out += ": ";
                write_pretty_impl(o[i].value, out, indent + 1);
            }
            newline(indent);
            out += '}';
            return;
        }
        default: write_compact_impl(v, out);
    }
}

const char* const FLOAT_REFUSED =
    "canonical JSON in this kernel is integer-only; a floating-point value has no defined spelling here";

Result<void> canonical_impl(const Value& v, std::string& out) {
    switch (v.kind()) {
        case Kind::floating: return fail(ProviderErrorKind::integrity_mismatch, FLOAT_REFUSED);
        case Kind::array: {
            out += '[';
            bool first = true;
            for (const Value& item : *v.as_array()) {
                if (!first) out += ',';
                first = false;
                VSS_TRY_VOID(canonical_impl(item, out));
            }
            out += ']';
            return {};
        }
        case Kind::object: {
            const Object& o = *v.as_object();
            // Only pointers are sorted, so the value keeps its own member order. UTF-16 order
            // differs from byte order beyond U+FFFF: U+1F600 starts with the unit D83D and sorts
            // before U+FF5E, although its UTF-8 bytes are larger.
            std::vector<const Member*> order;
            order.reserve(o.size());
            for (const Member& m : o) order.push_back(&m);
            // Stable: members of one name keep their document order, so the text is a function
            // of the value and writing it again gives the same bytes.
            std::stable_sort(order.begin(), order.end(),
                             [](const Member* a, const Member* b) { return compare_utf16(a->key, b->key) < 0; });
            out += '{';
            bool first = true;
            for (const Member* m : order) {
                if (!first) out += ',';
                first = false;
                write_canonical_json_string(m->key, out);
                out += ':';
                VSS_TRY_VOID(canonical_impl(m->value, out));
            }
            out += '}';
            return {};
        }
        // Floats are refused and containers handled above, so the compact writer sees just null,
        // booleans, integers and strings here.
        default: write_compact_impl(v, out); return {};
    }
}

}  // namespace

void write_canonical_json_string(std::string_view text, std::string& out) {
    out += '"';
    // run marks the first byte not yet copied, so plain stretches are appended in one go: for a"b,
    // the quote at index 1 flushes a, run becomes 2, and the tail after the loop adds b.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken for
        // control characters.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // c is below 0x20 here, so two hex digits are enough: 0x1f ends in 1f.
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

void write_compact(const Value& value, std::string& out) { write_compact_impl(value, out); }

std::string to_compact(const Value& value) {
    std::string out;
    write_compact_impl(value, out);
    return out;
}

// The extra quarter takes the overshoot of the last token, since the size is tested after writing;
// a longer string still makes the buffer grow.
CompactStream::CompactStream(Sink sink) : sink_(std::move(sink)) { buffer_.reserve(CHUNK + CHUNK / 4); }

// Runs before each key, value or opening bracket and decides on the comma. A value after a key
// needs none, as the key already went through here; at top level there is no container and no
// comma; otherwise the first item clears the innermost flag and later ones get the comma.
void CompactStream::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) buffer_ += ',';
    first_.back() = false;
}

void CompactStream::begin_object() {
    separate();
    buffer_ += '{';
    closers_ += '}';
    first_.push_back(true);
}

void CompactStream::begin_array() {
    separate();
    buffer_ += '[';
    closers_ += ']';
    first_.push_back(true);
}

void CompactStream::end() {
    buffer_ += closers_.back();
    closers_.pop_back();
    first_.pop_back();
    flush_full();
}

void CompactStream::key(std::string_view name) {
    separate();
    write_canonical_json_string(name, buffer_);
    buffer_ += ':';
    after_key_ = true;
}

void CompactStream::value(const Value& value) {
    // Element by element, so that a large array or object passes in chunks too.
    if (const Array* items = value.as_array()) {
        begin_array();
        for (const Value& item : *items) this->value(item);
        end();
        return;
    }
    if (const Object* members = value.as_object()) {
        begin_object();
        for (const Member& m : *members) {
            key(m.key);
            this->value(m.value);
        }
        end();
        return;
    }
    separate();
    write_compact_impl(value, buffer_);
    flush_full();
}

void CompactStream::string(std::string_view text) {
    separate();
    write_canonical_json_string(text, buffer_);
    flush_full();
}

void CompactStream::flush_full() {
    if (buffer_.size() >= CHUNK) flush();
}

void CompactStream::flush() {
    if (!failed_ && !buffer_.empty() && !sink_(buffer_)) failed_ = true;
    // Clearing even after a refused piece keeps the buffer from growing while the caller carries
    // on to the end.
    buffer_.clear();
}

bool CompactStream::finish() {
    flush();
    return !failed_;
}

std::string to_pretty(const Value& value) {
    std::string out;
    write_pretty_impl(value, out, 0);
    return out;
}

Result<void> encode_canonical_json(const Value& value, std::string& out) { return canonical_impl(value, out); }

Result<std::string> to_canonical(const Value& value) {
    std::string out;
    // On failure the partial text stays in this local string and the caller gets the error alone.
    VSS_TRY_VOID(canonical_impl(value, out));
    return out;
}

}  // namespace vss::core::json
