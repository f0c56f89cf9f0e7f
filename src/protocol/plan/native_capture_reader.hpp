#pragma once
// Reading the native capture binding back from an approved plan's `native_capture`
// member, before the apply step measures the native state again.
//
// Accepted forms: an object (members in any order, unknown members skipped, `base_root`
// optional meaning "target", `restore_digest` optional or null meaning none), or an array
// of exactly the five values in declared order. `base_root` is "target" or "parent", or a
// one-key object such as {"parent": null}. The first fault ends the decoding and is
// returned as text in a JSON reader's wording ("duplicate field `roots`", "missing field
// `excluded`", "invalid type: integer `5`, expected a string", "unknown variant `x`,
// expected `target` or `parent`", "invalid length 4, expected struct NativeCapture with 5
// elements"); the caller turns it into its own refusal. Nothing is changed.

#include <expected>
#include <string>

#include "core/json/value.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::protocol {

std::expected<NativeCapture, std::string> decode_native_capture(const core::json::Value& value);

}  // namespace vss::protocol
