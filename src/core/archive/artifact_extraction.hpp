#pragma once
// The extraction step of installing a verified artifact into a fresh staging directory:
// the artifact's stability is checked again, the reader rewound, and by the artifact's
// kind the bare executable is written under the command's name or the archive extracted
// within the inflation allowance; an archive must then hold the planned entry point.
// Creating the staging directory before and `close_artifact_reader` after are the
// caller's.

#include <string_view>
#include <vector>

#include "core/archive/extraction_destination.hpp"
#include "core/archive/verified_artifact_reader.hpp"
#include "core/descriptor/release_table.hpp"

namespace vss::core::archive {

inline constexpr std::uint64_t LEAST_INFLATION_ALLOWANCE = 67'108'864;

// The larger of 16 times the artifact's length and 64 MiB.
std::uint64_t inflation_allowance(std::uint64_t artifact_length);

// What was created in the stage; a bare executable is one file entry (its size, mode 0755).
Result<std::vector<ExtractedEntry>> extract_verified_artifact(VerifiedArtifactReader& reader, ArchiveKind kind,
                                                              std::string_view command, std::string_view entry_point,
                                                              std::string_view stage_path, int stage);

}  // namespace vss::core::archive
