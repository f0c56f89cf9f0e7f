/*
 * Checks, decodes, encodes, compares and splits UTF-8 held as raw bytes. The scans for validity,
 * repair, comparison and white space rest on sequence_length, which judges the bytes at one
 * position; decode_at may follow only with a length that fits there, because it checks nothing
 * itself. On ill-formed input each scan either stops or moves on by at least one byte, so it ends.
 * Trimming and splitting return views into the caller's text, which must outlive them.
 */
#include "core/json/utf8.hpp"

namespace vss::core::json {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when the bytes there are
// ill-formed; `bad` then receives the length of the maximal ill-formed subpart (>= 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and miss
    // every range below.
    auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    // Read without a bounds check, so `i` must be less than s.size().
    unsigned b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, 80 to BF are continuation bytes, and F5
    // upward would pass U+10FFFF; all of these fall to the last branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // The second byte's range is narrowed for four lead bytes: after E0 and F0 to shut out
        // overlong forms, after ED to shut out surrogates, after F4 to shut out values above
        // U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            // The text ends inside the sequence; the k bytes that did fit form one ill-formed
            // unit.
            bad = k;
            return 0;
        }
        unsigned b = byte(i + k);
        unsigned l = k == 1 ? lo : 0x80;
        unsigned h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The offending byte is not counted, so it is examined again as a possible start: in
            // E2 28, `bad` is 1 and 28 is then read as "(".
            bad = k;
            return 0;
        }
    }
    return need;
}

// `len` must be 1 to 4 with that many bytes present; 0 would land in the default case and read
// four. For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, giving U+20AC.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto byte = [&](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(s[k]); };
    switch (len) {
        case 1: return byte(i);
        case 2: return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        case 3: return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        default:
            return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
                   (byte(i + 3) & 0x3F);
    }
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    std::size_t bad = 0;
    return sequence_length(bytes, at, bad);
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad;
        std::size_t len = sequence_length(bytes, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Valid text is copied whole; only ill-formed text pays for the second scan.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // A replacement takes three bytes, so a single bad byte adds two; the extra 8 covers four of
    // those before the string may have to grow.
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad;
        std::size_t len = sequence_length(bytes, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skips the whole ill-formed unit, so E2 82 41 becomes one U+FFFD followed by "A".
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

// The range of `cp` picks the length, and nothing is checked. U+00E9 takes two bytes: 0xC0 | 3 is
// C3 and 0x80 | 0x29 is A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int compare_utf16(std::string_view a, std::string_view b) {
    // Code units order like code points except that characters above U+FFFF (surrogate
    // pairs, D800-DFFF) sort below U+E000-U+FFFF. Compare code point by code point and
    // map each to a key that has that order.
    auto key = [](std::uint32_t cp) -> std::uint32_t {
        // U+1F600 gives 0xD800 + 0x3D = 0xD83D, which sorts below U+E000 although the code point
        // is larger.
        if (cp >= 0x10000) return 0xD800 + ((cp - 0x10000) >> 10);  // its high surrogate
        return cp;
    };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        std::size_t bad;
        std::size_t la = sequence_length(a, i, bad);
        std::size_t lb = sequence_length(b, j, bad);
        // An ill-formed byte is compared by its own value, 0x80 to 0xFF, and stepped over singly,
        // so the loop still advances.
        if (la == 0) la = 1;
        if (lb == 0) lb = 1;
        std::uint32_t ca = decode_at(a, i, la);
        std::uint32_t cb = decode_at(b, j, lb);
        if (ca != cb) {
            std::uint32_t ka = key(ca), kb = key(cb);
            if (ka != kb) return ka < kb ? -1 : 1;
            // Same high surrogate: the low surrogates order like the code points.
            return ca < cb ? -1 : 1;
        }
        i += la;
        j += lb;
    }
    // One text is a prefix of the other, and the shorter sorts first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        // Skips continuation bytes (binary 10xxxxxx), so each sequence counts once, by its lead
        // byte.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

namespace {

// Calls `f(begin, length, is_space)` for each character of the text in turn; an
// ill-formed byte counts as one character that is not white space.
template <class F>
void for_each_character(std::string_view text, F f) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad;
        std::size_t len = sequence_length(text, i, bad);
        // The length test must come first, since decode_at cannot take 0.
        bool space = len != 0 && is_white_space(decode_at(text, i, len));
        if (len == 0) len = bad;
        f(i, len, space);
        i += len;
    }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    // text.size() marks "nothing found yet", as no character can begin there. `end` moves past
    // each non-space character and so rests after the last: " a b " gives 1 and 4.
    std::size_t begin = text.size(), end = 0;
    for_each_character(text, [&](std::size_t at, std::size_t len, bool space) {
        if (space) return;
        if (begin == text.size()) begin = at;
        end = at + len;
    });
    // Empty or all-space text leaves `end` at 0, and the subtraction below would wrap.
    if (begin == text.size()) return {};
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_begin = 0;
    bool in_word = false;
    for_each_character(text, [&](std::size_t at, std::size_t, bool space) {
        // Closes a word at the first space after it; further spaces find in_word false, so "a  b"
        // yields no empty word.
        if (space && in_word) words.push_back(text.substr(word_begin, at - word_begin));
        if (!space && !in_word) word_begin = at;
        in_word = !space;
    });
    // A word that runs to the end of the text has no space after it to close it.
    if (in_word) words.push_back(text.substr(word_begin));
    return words;
}

}  // namespace vss::core::json
