#pragma once
// Extraction of a gzip-compressed tar artifact, read sequentially through the verified
// reader, into a fresh destination directory. Only regular files and directories are
// written; every header is checksummed and every path checked; links, devices and every
// other entry type are refused; pax records that would change a path, a size or a type
// are refused rather than obeyed. The entry count and the total size are bounded, and
// metadata data (GNU long names, pax headers) is read incrementally and refused above
// 1 MiB, so no header field decides an allocation.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/archive/extraction_destination.hpp"
#include "core/archive/verified_artifact_reader.hpp"

namespace vss::core::archive {

inline constexpr std::size_t MOST_TAR_ENTRIES = EXTRACTED_ENTRY_LIMIT;
inline constexpr std::size_t MOST_TAR_METADATA_BYTES = 1024 * 1024;

// Entries in archive order; a file's mode is its header's mode value (0644 when that does
// not fit in 32 bits), and its permission bits become 0755 when that mode has an execute
// bit, 0644 otherwise, less the umask.
Result<std::vector<ExtractedEntry>> extract_gzip_tar(VerifiedArtifactReader& reader, std::string_view destination_path,
                                                     std::uint64_t allowance, ExtractionDestination& destination);

// The same beneath the open, empty directory `destination`.
Result<std::vector<ExtractedEntry>> extract_gzip_tar(VerifiedArtifactReader& reader, std::string_view destination_path,
                                                     std::uint64_t allowance, int destination);

}  // namespace vss::core::archive
