#pragma once
// The three JSON writers: compact (protocol answers, member order kept), pretty (two-space
// indentation, for files a person reads) and canonical (digest inputs and state files).

#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"

namespace vss::core::json {

// No whitespace; members in insertion order; floats in shortest round-trip form.
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

// Two-space indentation, "key": value, one element per line, empty containers as [] / {}.
std::string to_pretty(const Value& value);

// Writes a string literal with the escapes shared by every writer: quotation mark,
// reverse solidus, the five short control escapes, other controls as \u00xx; everything
// else unchanged.
void write_canonical_json_string(std::string_view text, std::string& out);

// Canonical JSON: members sorted by the UTF-16 code units of their keys, integers only.
// A floating-point number anywhere fails with integrity_mismatch; `out` is then partial.
Result<void> encode_canonical_json(const Value& value, std::string& out);
Result<std::string> to_canonical(const Value& value);

}  // namespace vss::core::json
