#pragma once
// The stamp an earlier provider left at the top of a target (QUARN-VESK-BUILD-SETUP.json):
// which setup it installed, for which target, and the digest of every file it claims.
// `adopt` reads it, checks it and hands the target over to this provider.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vss::cli {

struct Predecessor {
    std::uint32_t schema_version = 0;
    std::string product_name;
    std::string build_version;
    std::string setup_id;
    std::string canonical_target;
    // Target-relative path and its SHA-256 as 64 hexadecimal digits, by the path's bytes.
    std::vector<std::pair<std::string, std::string>> managed_files;
};

// The stamp schema this build reads.
inline constexpr std::uint32_t PREDECESSOR_SCHEMA = 1;

// Decodes the stamp's bytes: one JSON object with the six members (others ignored, a
// member given twice refused), or an array of the six values in declared order. The error
// is the reader's or decoder's text ("missing field `setup_id`", "duplicate field
// `setup_id`", "invalid type for `managed_files`: expected an object", ...).
std::expected<Predecessor, std::string> parse_predecessor(std::string_view bytes);

// Whether a claimed path is one this provider owns: a managed name, or a path below one,
// relative and with no empty, "." or ".." component.
bool is_owned_claim(std::string_view path);

}  // namespace vss::cli
