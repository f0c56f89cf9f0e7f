#pragma once
// Extraction of a zip artifact, read only through the verified reader, into a fresh
// destination directory. A narrow reader: one disk, no Zip64, no encryption, no data
// descriptors, entries stored or DEFLATE-compressed; every name checked and every entry
// record parsed before anything is written; every file created new and its CRC-32 and
// size checked; the declared sizes together bounded by the allowance. An entry's
// inflation stops as soon as it passes its declared size, so a small declared entry can
// never write more than one output buffer beyond it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/archive/extraction_destination.hpp"
#include "core/archive/verified_artifact_reader.hpp"

namespace vss::core::archive {

// Entries in central-directory order: directories with mode 0755, files with their
// declared size and mode 0644, except the file at `entry_point` (the program the
// installation will run), which is given mode 0755 less the umask and recorded as 0755.
// Other files are given 0666 less the umask. (A zip without Zip64 holds fewer than
// 65,535 records, so its entries never pass the count an installation records.)
Result<std::vector<ExtractedEntry>> extract_zip(VerifiedArtifactReader& reader, std::string_view destination_path,
                                                std::uint64_t allowance, ExtractionDestination& destination,
                                                std::string_view entry_point);

// The same beneath the open, empty directory `destination`.
Result<std::vector<ExtractedEntry>> extract_zip(VerifiedArtifactReader& reader, std::string_view destination_path,
                                                std::uint64_t allowance, int destination, std::string_view entry_point);

}  // namespace vss::core::archive
