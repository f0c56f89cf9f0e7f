#pragma once
// A text as one word of a command line the program prints for a person to run, written so
// that a shell reads it back unchanged.

#include <string>
#include <string_view>

namespace vss::core {

// Unchanged when it holds only characters no shell treats specially, else in single
// quotes (a quote inside written as '\'').
std::string shell_word(std::string_view text);

}  // namespace vss::core
