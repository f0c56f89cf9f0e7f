#pragma once
// The portable path rules of a bundle: what a path a bundle names must be before any
// file of it may be written anywhere. A path is relative, short, made of plain segments
// that no common platform would read as something else (a device, a drive, a stream, a
// reserved character, a trailing dot or space), free of control characters and
// backslashes, and not named like a credential.

#include <span>
#include <string_view>

#include "core/error/wire_refusal.hpp"

namespace vss::protocol {

inline constexpr std::size_t MAX_BUNDLE_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_BUNDLE_SEGMENT_BYTES = 255;

// The first rule the path breaks, as a refusal naming the path.
core::WireResult<void> check_bundle_path(std::string_view path);

// "sha256:" then 64 characters from 0-9 and a-f.
bool is_sha256_digest(std::string_view text);
// "adaptation_" then 64 characters from 0-9 and a-f.
bool is_adaptation_id(std::string_view text);

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes);
bool ends_with_any(std::string_view text, std::span<const std::string_view> suffixes);

}  // namespace vss::protocol
