#pragma once
// The pinned harness releases compiled into this build (from the release table data file
// named at configure time).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vss::core {

// The form of a download: the executable itself, a gzip-compressed tar, or a zip.
enum class ArchiveKind : std::uint8_t { executable = 0, tar_gzip = 1, zip = 2 };

struct PlatformArtifact {
    std::string_view platform;  // "linux/x86_64"
    std::string_view url;
    std::string_view sha256;  // digest text
    std::string_view entry_point;  // program inside an archive; empty for a bare executable
    std::uint64_t byte_length;
    ArchiveKind archive;
};

// A release that another channel delivers: who, and a detail. The provider installs none.
struct DeliveredBy {
    std::string_view by;
    std::string_view detail;
};

struct SoftwareRelease {
    std::string_view version;
    std::string_view command;
    std::span<const PlatformArtifact> artifacts;  // one row per published platform, in table order
    std::optional<DeliveredBy> delivered_by;      // set: no rows, every lookup refuses
};

struct PreviousRelease {
    std::string_view version;
    std::span<const PlatformArtifact> artifacts;
};

struct ReleaseTable {
    SoftwareRelease current;
    std::optional<PreviousRelease> previous;
};

const ReleaseTable& release_table();

}  // namespace vss::core
