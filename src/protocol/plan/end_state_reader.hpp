#pragma once
// Reading the per-path end states of an approved remove plan back from its `end_state`
// member.
//
// The member must be an array (null is refused). Each element is an object whose members
// are matched by exact name (others skipped; a repeated one refused), `path` and
// `end_state` required texts, `member` and `sha256` optional texts, `byte_length` an
// optional non-negative 64-bit integer (null or missing giving none); or an array of
// exactly those five values in declared order. The first fault ends the decoding and is
// returned as text in a JSON reader's wording ("duplicate field `path`", "missing field
// `end_state`", "invalid type: integer `5`, expected a string", "invalid length 4,
// expected struct EndState with 5 elements"). The values themselves are not judged here.

#include <expected>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::protocol {

std::expected<std::vector<EndState>, std::string> decode_end_states(const core::json::Value& member);

}  // namespace vss::protocol
