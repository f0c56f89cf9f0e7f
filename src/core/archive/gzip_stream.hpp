#pragma once
// One gzip member read from the verified reader as a stream of inflated bytes: the
// header is parsed field by field, the DEFLATE data inflated into the caller's buffer,
// and the trailer's CRC-32 and length checked when the data ends. Nothing after the
// first member's trailer is read.

#include <cstdint>
#include <vector>

#include "core/archive/raw_inflate.hpp"
#include "core/archive/verified_artifact_reader.hpp"
#include "core/error/provider_error.hpp"

namespace vss::core::archive {

// Reads and checks the member header at the reader's position (integrity_mismatch
// failures with their field's text).
Result<void> read_gzip_header(VerifiedArtifactReader& reader);

class GzipStream {
public:
    // The reader must stand just after the member header.
    explicit GzipStream(VerifiedArtifactReader& reader);

    // Up to `size` inflated bytes; 0 once the trailer has been checked. Stream failures
    // (malformed data, truncation, trailer mismatches) as text.
    IoResult<std::size_t> read(char* buffer, std::size_t size);

private:
    IoResult<void> check_trailer();

    VerifiedArtifactReader& reader_;
    RawInflater inflater_;
    std::vector<char> input_;
    std::size_t input_at_ = 0;
    std::size_t input_left_ = 0;
    bool input_ended_ = false;
    bool ended_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace vss::core::archive
