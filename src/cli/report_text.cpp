/*
 * Cuts, wraps and joins text for the reports; the digest is cut by bytes, while line width is
 * counted in characters.
 */
#include "cli/report_text.hpp"

#include "core/json/utf8.hpp"

namespace vss::cli {

namespace {

constexpr std::size_t SHORT_DIGEST_BYTES = 19;

// UTF-8 continuation bytes have the form 10xxxxxx, so the mask turns them, and no others, into
// 0x80: 0xA9 gives 0x80, 0xC3 gives 0xC0 and begins a character.
bool begins_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

std::string short_digest(std::string_view digest) {
    if (digest.size() > SHORT_DIGEST_BYTES && begins_character(digest[SHORT_DIGEST_BYTES])) {
        return std::string(digest.substr(0, SHORT_DIGEST_BYTES));
    }
    return std::string(digest);
}

std::string backup_ref_text(const core::json::Value& result) {
    const core::json::Value* ref = result.find("backup_ref");
    if (ref && ref->is_string()) return *ref->as_string();
    return "(none)";
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t line_length = 0;
    for (std::string_view word : core::json::split_white_space(text)) {
        std::size_t word_length = core::json::utf8_length(word);
        // The 1 is the joining space: at width 10 a line of 5 takes a word of 4, but not one of 5.
        // An empty line skips the test, so an overlong word is still placed.
        if (!line.empty() && line_length + 1 + word_length > width) {
            lines.push_back(std::move(line));
            line.clear();
            line_length = 0;
        }
        if (!line.empty()) {
            line += ' ';
            ++line_length;
        }
        line += word;
        line_length += word_length;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string join_list(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

}  // namespace vss::cli
