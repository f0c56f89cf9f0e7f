#include "core/text/terminal_text.hpp"

#include <cstdint>

namespace vss::core::text {

namespace {

void append_byte(std::string& out, unsigned char byte) {
    constexpr char HEX[] = "0123456789ABCDEF";
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
}

// The length of the valid UTF-8 sequence at the front of `rest`, or 0.
std::size_t sequence_length(std::string_view rest) {
    const auto b0 = static_cast<unsigned char>(rest[0]);
    std::size_t length = 0;
    std::uint32_t low = 0;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        low = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        low = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        low = 0x10000;
    } else {
        return 0;
    }
    if (rest.size() < length) return 0;
    std::uint32_t code = b0 & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(rest[i]);
        if ((b & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string escaped_for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = sequence_length(text.substr(at));
        if (length == 0) {
            append_byte(out, byte);
            ++at;
        } else if (length == 1) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\t') {
                out += "\\t";
            } else if (byte < 0x20 || byte == 0x7F) {
                append_byte(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++at;
        } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
            // C1 controls (U+0080 to U+009F): shown by their UTF-8 bytes.
            append_byte(out, byte);
            append_byte(out, static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace vss::core::text
