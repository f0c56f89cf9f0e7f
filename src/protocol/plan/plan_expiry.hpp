#pragma once
// Operation ids and plan expiry. The expiry is the fixed-shape UTC text
// "YYYY-MM-DDTHH:MM:SS.mmmZ"; parse_expires_at is the one reader of it. The clock is
// always a parameter (milliseconds since the epoch, as core::sys::now_unix_millis reads
// it), so the same "now" can be fixed by a test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"

namespace vss::protocol {

inline constexpr std::int64_t PLAN_LIFETIME_SECONDS = 600;

// "operation_" and 24 lower-case hexadecimal digits, from the program name, the target
// identity digest and the whole seconds of `now_millis`: two plans for the same target
// in the same second share an id.
std::string make_operation_id(std::string_view target_digest, std::int64_t now_millis);

// The expiry text PLAN_LIFETIME_SECONDS after `now_millis`, milliseconds ".000"; a clock
// before the epoch gives the epoch itself.
std::string plan_expiry_timestamp(std::int64_t now_millis);

// Seconds since the epoch of an expiry text of exactly the shape above, or nothing.
// Milliseconds are checked but do not count; second 60 is accepted.
std::optional<std::int64_t> parse_expires_at(std::string_view text);

// The expiry of an approved plan against the clock, in whole seconds since the epoch
// (negative: before it). Refusals: "the plan artifact has no expires_at"
// (provider_unavailable) unless the member is a text; "the plan's expiry {} is not the
// exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no authorization could be read from it; no
// effect was made" (stale); "this plan expired before it was applied; no effect was made"
// (stale) when the clock is past the expiry's second or before the epoch. The expiry's own
// second still passes.
core::WireResult<void> check_plan_expiry(const core::json::Value& plan, std::int64_t now_seconds);

// The last refusal of check_plan_expiry alone, for an expiry already read: a plan whose
// expiry has passed can never be applied.
core::WireResult<void> check_expiry_passed(std::int64_t expiry_seconds, std::int64_t now_seconds);

// The number written by exactly `width` ASCII digits at the start of `text`, or nothing.
std::optional<std::int64_t> parse_timestamp_field(std::string_view text, std::size_t width);

// Days from 1970-01-01 to a proleptic Gregorian date (month 1 to 12); exact for every
// year, negative ones included.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace vss::protocol
