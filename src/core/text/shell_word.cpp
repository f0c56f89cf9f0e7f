/*
 * Quotes a text for a POSIX shell, leaving plain words bare.
 */
#include "core/text/shell_word.hpp"

#include <algorithm>

namespace vss::core {

namespace {

bool plain_shell_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_word(std::string_view text) {
    // all_of holds for an empty range, so emptiness is tested apart: an empty text becomes '' and
    // still counts as a word.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain_shell_character)) return std::string(text);
    std::string word = "'";
    for (char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    return word + "'";
}

}  // namespace vss::core
