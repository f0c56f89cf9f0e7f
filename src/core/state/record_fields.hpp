#pragma once
// Reading the members of a durable record (provider state, journal, slot record) out of
// a parsed JSON object. Each reader looks a member up by name (the first of that name:
// the record's JSON reader has already collapsed or refused repeated names), checks its
// type and returns its value. A member of another name is never looked at.
//
// Failures are state_unavailable with the decoding text as message, in the wording of a
// JSON reader: "missing field `x`", "invalid type for `x`: expected a string", "`x` does
// not fit an unsigned 32-bit integer". Callers keep that text as the source of their own
// refusal. For an optional member, missing and JSON null both mean absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"

namespace vss::core {

// The decoding failure of a record: state_unavailable with `text` as message.
std::unexpected<ProviderError> record_decoding_failure(std::string text);

// Fails unless `value` is a JSON object ("invalid type: expected an object").
Result<void> require_record_object(const json::Value& value);

// The member's value, or none when it is missing or null.
const json::Value* present_member(const json::Value& object, std::string_view key);

Result<std::string> text_member(const json::Value& object, std::string_view key);
Result<std::optional<std::string>> optional_text_member(const json::Value& object, std::string_view key);
Result<std::uint32_t> u32_member(const json::Value& object, std::string_view key);
Result<std::vector<std::string>> text_list_member(const json::Value& object, std::string_view key);
// The same, the texts moved out of `object` rather than copied (a record decoded once and
// then dropped); on failure `object` may have lost some of them.
Result<std::vector<std::string>> take_text_list_member(json::Value& object, std::string_view key);
Result<std::optional<std::vector<std::string>>> optional_text_list_member(const json::Value& object,
                                                                           std::string_view key);
// The same, the texts moved out of `object`, as take_text_list_member.
Result<std::optional<std::vector<std::string>>> take_optional_text_list_member(json::Value& object,
                                                                                std::string_view key);

// A record may only be written when every text in it is valid UTF-8: anything else
// would give a file that no JSON reader takes back. Fails with "`key` is not valid
// UTF-8" (integrity_mismatch), naming the member that holds the first such text.
Result<void> require_utf8_texts(const json::Value& record);

}  // namespace vss::core
