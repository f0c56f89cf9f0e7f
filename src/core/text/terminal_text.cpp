/*
 * Walks a text one UTF-8 sequence at a time, copying or hex-escaping each sequence.
 */
#include "core/text/terminal_text.hpp"

#include "core/json/utf8.hpp"
#include "core/text/shell_word.hpp"

namespace vss::core::text {

namespace {

void append_escaped(std::string& out, unsigned char byte) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    out += "\\x";
    // High half first: byte 0x1B gives `1`, then `b`.
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
}

}  // namespace

std::string escaped_for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = json::utf8_sequence_length(text, i);
        const auto lead = static_cast<unsigned char>(text[i]);
        const bool control = length == 1 && (lead < 0x20 || lead == 0x7F);
        // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F; U+00A0 and above are
        // printable and pass.
        const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        // Only the one byte is escaped, so reading resumes at the next, which may start a good
        // sequence.
        if (length == 0) {
            append_escaped(out, lead);
            ++i;
        } else if (control || c1) {
            for (std::size_t k = 0; k < length; ++k) append_escaped(out, static_cast<unsigned char>(text[i + k]));
            i += length;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string shell_word_for_terminal(std::string_view word) { return escaped_for_terminal(shell_word(word)); }

}  // namespace vss::core::text
