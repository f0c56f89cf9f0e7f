/*
 * Turns an artifact reader into files in a staging directory, or runs the same archive extraction
 * without creating anything. Both public entry points pass archives through extract_archive with a
 * different destination, so the allowance, the extractors and the entry point test are shared. A
 * bare executable bypasses that path and is copied directly.
 */
#include "core/archive/artifact_extraction.hpp"

#include <algorithm>

#include "core/archive/tar_extraction.hpp"
#include "core/archive/zip_extraction.hpp"

namespace vss::core::archive {

namespace {

// An archive's entries through the destination, from the reader's position 0; the entry
// point must be among the files.
Result<std::vector<ExtractedEntry>> extract_archive(VerifiedArtifactReader& reader, ArchiveKind kind,
                                                    std::string_view entry_point, std::string_view stage_path,
                                                    ExtractionDestination& destination) {
    const std::uint64_t allowance = inflation_allowance(reader.length());
    std::vector<ExtractedEntry> entries;
    if (kind == ArchiveKind::zip) {
        VSS_TRY(entries, extract_zip(reader, stage_path, allowance, destination, entry_point));
    } else {
        VSS_TRY(entries, extract_gzip_tar(reader, stage_path, allowance, destination));
    }
    // Tested after either extractor, on the list of entries rather than on disk, so it also works
    // for a destination that writes nothing. A directory of that name does not count.
    if (!has_extracted_file(entries, entry_point)) {
        return fail(ProviderErrorKind::integrity_mismatch,
                    "the archive does not contain " + std::string(entry_point) + ", which the plan named as the executable");
    }
    return entries;
}

}  // namespace

std::uint64_t inflation_allowance(std::uint64_t artifact_length) {
    // Compares before multiplying, because 2^60 times 16 would wrap to 0 and give a huge artifact
    // the smallest allowance.
    const std::uint64_t scaled = artifact_length > UINT64_MAX / 16 ? UINT64_MAX : artifact_length * 16;
    // A 1 MiB artifact scales to 16 MiB and is raised to 64 MiB, 100 MiB gives 1,600 MiB, and 1
    // GiB scales to 16 GiB and is cut to 8 GiB.
    return std::min(std::max(scaled, LEAST_INFLATION_ALLOWANCE), MOST_INFLATION_ALLOWANCE);
}

Result<std::vector<ExtractedEntry>> extract_verified_artifact(VerifiedArtifactReader& reader, ArchiveKind kind,
                                                              std::string_view command, std::string_view entry_point,
                                                              std::string_view stage_path, int stage,
                                                              const std::function<void()>& while_flushing) {
    VSS_TRY_VOID(artifact_file_identity(reader));
    // An earlier pass, such as check_verified_artifact, may have left the reader further on, and
    // extraction must start at the first byte.
    reader.rewind();
    if (kind == ArchiveKind::executable) {
        VSS_TRY(std::uint64_t size, write_extracted_executable(reader, command, stage, while_flushing));
        // The mode listed is the one wanted; on disk the umask has been taken off, so with umask
        // 027 the file has 0750.
        return std::vector<ExtractedEntry>{ExtractedEntry{std::string(command), size, 0755, false}};
    }
    ExtractionDestination destination = ExtractionDestination::directory(stage);
    return extract_archive(reader, kind, entry_point, stage_path, destination);
}

// Does not rewind, so the caller hands over a reader standing at position 0.
Result<void> check_verified_artifact(VerifiedArtifactReader& reader, ArchiveKind kind, std::string_view entry_point) {
    if (kind == ArchiveKind::executable) return {};
    ExtractionDestination nowhere = ExtractionDestination::nowhere();
    VSS_TRY_VOID(extract_archive(reader, kind, entry_point, CHECKED_STAGE_PATH, nowhere));
    return {};
}

}  // namespace vss::core::archive
