#pragma once
// The strict ZIP container of a bundle. Bundles are made elsewhere and read here under
// rules far narrower than ZIP allows: one disk, no archive comment, every member stored
// (never compressed) by a Unix creator with no flags, no extra or comment field and the
// timestamp pinned to 1980-01-01T00:00:00, its local header agreeing with its central
// entry on method, timestamp and name, and its CRC-32 matching. Anything else is refused
// with the first rule it breaks; nothing is repaired.
//
// Members are views into the artifact's bytes, which the caller keeps alive for as long
// as it uses them. Entries may share or overlap stored bytes; holding views rather than
// copies keeps a small archive from making the reader allocate many times its size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/wire_refusal.hpp"

namespace vss::protocol {

struct BundleMember {
    std::string name;        // exactly as stored (valid UTF-8, not normalised)
    std::string_view bytes;  // the stored data, inside the artifact
    // The permission bits of the external attributes (bits 16..27); none when all zero.
    // Informational only: the file table's declared mode is the one that counts.
    std::optional<std::uint16_t> mode;
};

// In central-directory order.
using BundleArchive = std::vector<BundleMember>;

// The DOS time and date of 1980-01-01T00:00:00, the only timestamp a member may carry.
inline constexpr std::uint16_t PINNED_DOS_TIME = 0;
inline constexpr std::uint16_t PINNED_DOS_DATE = 0x0021;

// Pure; every refusal is unsupported_bundle_format except a CRC mismatch
// (digest_mismatch).
core::WireResult<BundleArchive> read_bundle_zip(std::string_view artifact);

// The rules read_bundle_zip applies to one name, one timestamp and one local header.
core::WireResult<std::string> read_member_name(std::string_view artifact, std::uint64_t offset,
                                               std::uint64_t length);
core::WireResult<void> check_pinned_timestamp(std::uint16_t dos_time, std::uint16_t dos_date);
core::WireResult<std::string_view> read_local_member(std::string_view artifact, std::uint64_t offset,
                                                     std::string_view central_name, std::uint64_t size);

}  // namespace vss::protocol
