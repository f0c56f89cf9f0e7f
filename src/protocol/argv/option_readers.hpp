#pragma once
// Readers of the provider options that several commands share. Each takes its options out of
// the flag map and returns what they say, nothing when absent, or the refusal of a bad value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "protocol/argv/bundle_claim.hpp"
#include "protocol/argv/provider_flag_map.hpp"

namespace vss::protocol {

// "--bundle", "--bundle-format", "--bundle-digest", "--artifact-digest", "--bundle-size":
// none gives no claim, all five a claim; one to four are refused, as is a size that is not
// an unsigned 64-bit decimal count (an optional leading "+" is accepted).
core::WireResult<std::optional<BundleClaim>> parse_bundle_options(ProviderFlagMap& map);

// "--prefix": absent gives nothing; a value must be non-empty and begin with "/".
core::WireResult<std::optional<std::string>> parse_prefix_option(ProviderFlagMap& map);

// "--target-scope": absent gives nothing; "project" or "user_root" the scope; any other
// value is refused with unsupported_operation.
core::WireResult<std::optional<core::TargetScope>> parse_target_scope_arg(ProviderFlagMap& map);

// Digits with at most one leading "+", not empty, within 64 bits.
std::optional<std::uint64_t> parse_decimal_byte_count(std::string_view text);

}  // namespace vss::protocol
