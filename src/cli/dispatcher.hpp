#pragma once
// The dispatcher: routes the words after the program name to the usage text, the version
// line, the maintenance surface or the provider surface, prints every result, refusal and
// error on its channel, and returns the exit status (0 or 1).

#include <cstdint>
#include <span>
#include <string>

#include "cli/output.hpp"

namespace vss::cli {

std::uint8_t run_command_line(std::span<const std::string> words, Output& output);

}  // namespace vss::cli
