#pragma once
// Proof that a downloaded file is exactly the pinned artifact of this provider's platform:
// opened once (never through a link at its final name, never blocking on a FIFO or
// device), a bounded regular file of the pinned length, read whole in 64 KiB blocks within
// a 20-second budget, no byte past the length, and the pinned SHA-256. The still-open
// descriptor is handed over as a VerifiedArtifactReader holding the SHA-256 of every block,
// so a later extraction detects any byte that changes after verification. In the same
// read, an archive is checked whole, read-only (check_verified_artifact): an artifact that
// extraction would refuse is refused before any request is recorded.
//
// Failures (nothing stays open, nothing is created):
//   ARTIFACT_DIFFERS (integrity_mismatch): no final file name; a byte past the length;
//     the file changed between the hashing and the hand-over
//   ARTIFACT_NOT_STABLE (state_unavailable): an open, status or read failure, an early end
//     of the file or the budget spent, the cause as source
//   "software artifact is not a bounded regular file" (state_unavailable): not a regular
//     file, or a pinned length above 8 GiB
//   "software artifact is {} bytes; the plan named {}" (integrity_mismatch)
//   "software artifact hashes to {}; the plan named {}" (integrity_mismatch)
// The file changing while it is read is ARTIFACT_DIFFERS; the check's own refusals are the
// extraction's texts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/verified_artifact_reader.hpp"
#include "core/descriptor/release_table.hpp"
#include "core/error/provider_error.hpp"

namespace vss::core::software {

inline constexpr std::uint64_t ARTIFACT_LENGTH_LIMIT = 8ULL << 30;
inline constexpr std::string_view ARTIFACT_NOT_BOUNDED = "software artifact is not a bounded regular file";

using MonotonicClock = std::function<std::int64_t()>;

struct ArtifactBlocks {
    std::vector<Sha256Bytes> blocks;  // one per started 64 KiB block, in file order
    std::string digest;               // the whole file's digest text
};

// Reads the open file from its start: exactly the row's length in 64 KiB blocks, then one
// byte more, which must not exist. The clock is the budget's (tests pass their own).
Result<ArtifactBlocks> hash_artifact_blocks(int fd, const PlatformArtifact& row,
                                            const MonotonicClock& clock = sys::monotonic_nanos);

// The verified artifact, and what the check of an archive's entries refused (none when it
// passed; always none for a bare executable).
struct CheckedArtifact {
    archive::VerifiedArtifactReader reader;
    std::optional<ProviderError> refusal;
};

Result<CheckedArtifact> verify_and_check_software_artifact(const PlatformArtifact& row, const std::string& path,
                                                            const MonotonicClock& clock = sys::monotonic_nanos);

// The same, the check's refusal given as the failure.
Result<archive::VerifiedArtifactReader> verify_software_artifact(const PlatformArtifact& row, const std::string& path,
                                                                 const MonotonicClock& clock = sys::monotonic_nanos);

}  // namespace vss::core::software
