#pragma once
// The file table against the archive: within its limits, every row a portable path of a
// plain file with an allowed mode, no two rows differing only in letter case, every row
// carried by the archive with exactly its declared length and digest, and nothing
// carried that the table does not declare. What passes is the BundleFileSet: the only
// files of a bundle that may ever be written into a target.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error/wire_refusal.hpp"
#include "protocol/bundle/bundle_manifest.hpp"
#include "protocol/bundle/bundle_zip.hpp"

namespace vss::protocol {

// Ceilings that a bundle's own limits can only lower.
inline constexpr std::uint64_t BUNDLE_FILE_COUNT_CEILING = 2000;
inline constexpr std::uint64_t BUNDLE_FILE_BYTES_CEILING = 4194304;     // 4 MiB
inline constexpr std::uint64_t BUNDLE_BYTES_CEILING = 67108864;         // 64 MiB

inline constexpr std::uint32_t MODE_REGULAR = 0644;
inline constexpr std::uint32_t MODE_EXECUTABLE = 0755;

struct BundleFileEntry {
    std::string_view bytes;  // inside the artifact, like the member it came from
    std::uint32_t mode = 0;  // the file table's mode (0644 or 0755), not the archive's
};

// Relative path to bytes and mode, ordered by the bytes of the path.
using BundleFileSet = std::map<std::string, BundleFileEntry, std::less<>>;

struct EffectiveLimits {
    std::uint64_t files = BUNDLE_FILE_COUNT_CEILING;
    std::uint64_t file_bytes = BUNDLE_FILE_BYTES_CEILING;
    std::uint64_t bundle_bytes = BUNDLE_BYTES_CEILING;
};

EffectiveLimits effective_limits(const BundleLimits& declared);

// Refusals in order: the row count, the artifact length, the sum of the rows' byte
// lengths above BUNDLE_BYTES_CEILING ("the file table declares {} bytes against a limit
// of {}", limit_exceeded; rows may share stored bytes, so a small archive could otherwise
// write many times its size), then each row in table order, then undeclared members.
core::WireResult<BundleFileSet> check_bundle_files(const BundleManifest& manifest, const BundleArchive& members,
                                                   std::uint64_t artifact_length);

}  // namespace vss::protocol
