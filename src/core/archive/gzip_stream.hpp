#pragma once
// One gzip member read from the verified reader as a stream of inflated bytes: the
// header is parsed field by field, the DEFLATE data inflated into the caller's buffer,
// and the trailer's CRC-32 and length checked when the data ends. Nothing after the
// first member's trailer is read.
//
// An extraction reads the stream through an InflatedStream, which inflates it in pieces,
// on a second thread when the artifact is large, so that inflating (and the reader's
// re-hash of each block) overlaps the writes of the entries. Where a read fails does not
// depend on the pieces, nor on the thread: a read gets every byte inflated before a
// fault and fails when it wants a byte past them, and when the trailer is what fails,
// the read that would take the stream's last byte fails.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/archive/piece_relay.hpp"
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
    // (malformed data, truncation, trailer mismatches, the reader's own) as text: a call
    // that inflated bytes before its failure gives those bytes, and the next call fails.
    IoResult<std::size_t> read(char* buffer, std::size_t size);

    // The failure the next read gives, once one happened.
    const std::optional<IoFailure>& failure() const { return failure_; }
    // The failure is the trailer's: every byte of the data was inflated.
    bool failed_at_end() const { return failed_at_end_; }
    bool ended() const { return ended_; }

private:
    IoResult<void> check_trailer();
    // The bytes inflated before the failure, or the failure when there are none.
    IoResult<std::size_t> failing(IoFailure failure, std::size_t produced);

    VerifiedArtifactReader& reader_;
    RawInflater inflater_;
    std::vector<char> input_;
    std::size_t input_at_ = 0;
    std::size_t input_left_ = 0;
    bool input_ended_ = false;
    bool ended_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t count_ = 0;
    std::optional<IoFailure> failure_;
    bool failed_at_end_ = false;
};

// A gzip member's inflated bytes, inflated ahead of the reads in pieces of PIECE_SIZE
// bytes: on a thread of its own, at most PIECES_AHEAD pieces ahead, when `ahead` is set;
// otherwise on the caller's thread, one piece when the last is used up. The verified
// reader is used only by the inflating side until the stream is destroyed, which stops
// and joins that thread.
class InflatedStream {
public:
    static constexpr std::size_t PIECE_SIZE = 262144;
    static constexpr std::size_t PIECES_AHEAD = 4;

    // The reader must stand just after the member header.
    InflatedStream(VerifiedArtifactReader& reader, bool ahead);
    InflatedStream(const InflatedStream&) = delete;
    InflatedStream& operator=(const InflatedStream&) = delete;

    // Up to `size` bytes, never past the piece that holds the position; 0 at the end of a
    // stream whose trailer was checked.
    IoResult<std::size_t> read(char* buffer, std::size_t size);

private:
    struct Piece {
        std::vector<char> bytes;
        std::size_t size = 0;
        std::optional<IoFailure> failure;  // after the bytes
        bool failure_at_end = false;       // the trailer's: the last byte's read fails
        bool last = false;
    };

    void fill(Piece& piece);
    // The next piece in place of the used one.
    void next_piece();

    GzipStream stream_;
    Piece current_;
    std::size_t at_ = 0;
    bool ahead_ = false;
    PieceRelay<Piece> relay_{PIECES_AHEAD};  // last: its thread uses what comes before
};

}  // namespace vss::core::archive
