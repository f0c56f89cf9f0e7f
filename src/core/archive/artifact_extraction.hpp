#pragma once
// The extraction step of installing a verified artifact into a fresh staging directory:
// the artifact's stability is checked again, the reader rewound, and by the artifact's
// kind the bare executable is written under the command's name or the archive extracted
// within the inflation allowance; an archive must then hold the planned entry point.
// Creating the staging directory before and `close_artifact_reader` after are the
// caller's.
//
// The same extraction with nothing created (check_verified_artifact) is the check of an
// archive before its installation is admitted: read once whole, read-only, it meets every
// refusal the archive alone decides, with the extraction's own texts, so that once it has
// passed, an extraction into a fresh stage can fail only on a system error.

#include <functional>
#include <string_view>
#include <vector>

#include "core/archive/extraction_destination.hpp"
#include "core/archive/verified_artifact_reader.hpp"
#include "core/descriptor/release_table.hpp"

namespace vss::core::archive {

inline constexpr std::uint64_t LEAST_INFLATION_ALLOWANCE = 67'108'864;
// The file content the walk of a version tree reads at most (prefix_tree.hpp).
inline constexpr std::uint64_t MOST_INFLATION_ALLOWANCE = 8ULL << 30;
// The stage path the check names in its messages: no entry that passes the path rules
// can reach a message that shows it (check_inside_destination), the stage's own name
// being unknown before admission.
inline constexpr std::string_view CHECKED_STAGE_PATH = ".incoming-stage";

// The larger of 16 times the artifact's length and 64 MiB, but no more than 8 GiB.
std::uint64_t inflation_allowance(std::uint64_t artifact_length);

// What was created in the stage; a bare executable is one file entry (its size, mode 0755).
// For a bare executable, `while_flushing` runs beside its flushes, once it is whole
// (write_extracted_executable); for an archive it is not run.
Result<std::vector<ExtractedEntry>> extract_verified_artifact(VerifiedArtifactReader& reader, ArchiveKind kind,
                                                              std::string_view command, std::string_view entry_point,
                                                              std::string_view stage_path, int stage,
                                                              const std::function<void()>& while_flushing = nullptr);

// Reads the archive from the reader's position 0 as extract_verified_artifact would,
// creating and writing nothing; passes at once for a bare executable. Its refusals are
// extract_verified_artifact's for the same bytes, but for failures of the file system.
Result<void> check_verified_artifact(VerifiedArtifactReader& reader, ArchiveKind kind, std::string_view entry_point);

}  // namespace vss::core::archive
