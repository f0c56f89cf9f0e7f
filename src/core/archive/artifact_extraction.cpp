#include "core/archive/artifact_extraction.hpp"

#include "core/archive/tar_extraction.hpp"
#include "core/archive/zip_extraction.hpp"

namespace vss::core::archive {

std::uint64_t inflation_allowance(std::uint64_t artifact_length) {
    const std::uint64_t scaled = artifact_length > UINT64_MAX / 16 ? UINT64_MAX : artifact_length * 16;
    return std::max(scaled, LEAST_INFLATION_ALLOWANCE);
}

Result<std::vector<ExtractedEntry>> extract_verified_artifact(VerifiedArtifactReader& reader, ArchiveKind kind,
                                                              std::string_view command, std::string_view entry_point,
                                                              std::string_view stage_path, int stage) {
    VSS_TRY_VOID(artifact_file_identity(reader));
    reader.rewind();
    const std::uint64_t allowance = inflation_allowance(reader.length());
    std::vector<ExtractedEntry> entries;
    switch (kind) {
        case ArchiveKind::executable: {
            VSS_TRY(std::uint64_t size, write_extracted_executable(reader, command, stage));
            entries.push_back(ExtractedEntry{std::string(command), size, 0755, false});
            return entries;
        }
        case ArchiveKind::tar_gzip: {
            VSS_TRY(entries, extract_gzip_tar(reader, stage_path, allowance, stage));
            break;
        }
        case ArchiveKind::zip: {
            VSS_TRY(entries, extract_zip(reader, stage_path, allowance, stage, entry_point));
            break;
        }
    }
    if (!has_extracted_file(entries, entry_point)) {
        return fail(ProviderErrorKind::integrity_mismatch,
                    "the archive does not contain " + std::string(entry_point) + ", which the plan named as the executable");
    }
    return entries;
}

}  // namespace vss::core::archive
