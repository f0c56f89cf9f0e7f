#pragma once
// Small text functions shared by the maintenance reports.

#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vss::cli {

// A digest as reports show it: its first 19 bytes ("sha256:" and twelve hexadecimal
// digits) when it is longer and byte 19 begins a character; otherwise the whole text.
std::string short_digest(std::string_view digest);

// The result object's "backup_ref" when it is a string, otherwise "(none)".
std::string backup_ref_text(const core::json::Value& result);

// The words of a text (split at Unicode white space) filled greedily into lines of at most
// `width` characters, joined by one space; a longer word stands alone on its line.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

// The texts joined with ", ".
std::string join_list(const std::vector<std::string>& texts);

}  // namespace vss::cli
