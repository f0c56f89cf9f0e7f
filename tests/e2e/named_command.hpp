#pragma once
// The command lines the terminal's texts name, taken back into the words a shell would pass:
// words split at spaces, a single-quoted stretch kept whole without its quotes, and the
// program name dropped, ready for run_program.

#include <string>
#include <string_view>
#include <vector>

namespace vss::testing {

inline std::vector<std::string> shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool open = false;
    for (char ch : line) {
        if (ch == '\'') {
            quoted = !quoted;
            open = true;
        } else if (ch == ' ' && !quoted) {
            if (open) words.push_back(word);
            word.clear();
            open = false;
        } else {
            word += ch;
            open = true;
        }
    }
    if (open) words.push_back(word);
    if (!words.empty() && words.front() == "vesk-setup-system") words.erase(words.begin());
    return words;
}

// The command line a text ends with, after its last ": " (a final line break dropped).
inline std::vector<std::string> command_at_end(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    const std::size_t at = text.rfind(": ");
    return shell_words(at == std::string_view::npos ? text : text.substr(at + 2));
}

}  // namespace vss::testing
