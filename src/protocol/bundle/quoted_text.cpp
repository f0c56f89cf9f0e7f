#include "protocol/bundle/quoted_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

#include "core/json/utf8.hpp"

namespace vss::protocol {

namespace {

// Characters that print nothing or something else: controls, format characters,
// surrogates, private use, unassigned code points, separators other than the plain
// space, and combining marks that would attach to the quotation mark before them.
bool unprintable(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        case U_SPACE_SEPARATOR:
            return c != U' ';
        default:
            return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

void append_escaped(std::string& out, UChar32 c, char quote) {
    switch (c) {
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case 0: out += "\\0"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<UChar32>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (unprintable(c)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
        return;
    }
    core::json::append_utf8(out, static_cast<std::uint32_t>(c));
}

std::string quote_with(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\\u{fffd}";
            continue;
        }
        append_escaped(out, c, quote);
    }
    out += quote;
    return out;
}

}  // namespace

std::string quoted_form(std::string_view text) { return quote_with(text, '"'); }

std::string quoted_char_form(std::string_view character) { return quote_with(character, '\''); }

}  // namespace vss::protocol
