/*
 * Steps over a gzip member's header, inflates the DEFLATE data after it and checks the result
 * against the trailer. GzipStream pulls compressed blocks into input_, passes them to the inflater
 * and folds the output into crc_ and count_, which check_trailer compares when the data ends.
 * InflatedStream cuts that output into pieces: fill makes one, next_piece puts it in place and
 * read copies from it. With a second thread the pieces travel through relay_; without one, fill
 * runs on the caller's thread. read_gzip_header must run first on the same reader, since neither
 * stream parses the header.
 */
#include "core/archive/gzip_stream.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "core/archive/extraction_destination.hpp"

namespace vss::core::archive {

namespace {

constexpr ProviderErrorKind INTEGRITY = ProviderErrorKind::integrity_mismatch;
constexpr std::size_t INPUT_CHUNK = 65536;

// Bits of the header's flag byte. Each of these four announces an optional field; RESERVED covers
// the top three bits, and bit 0 passes unchecked because it adds no field.
constexpr unsigned char FHCRC = 0x02;
constexpr unsigned char FEXTRA = 0x04;
constexpr unsigned char FNAME = 0x08;
constexpr unsigned char FCOMMENT = 0x10;
constexpr unsigned char RESERVED = 0xE0;

// Little-endian whatever the machine: bytes 01 02 00 00 give 513. The casts come before the
// shifts, as a byte of 0x80 or more moved up 24 bits would not fit a signed int.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Skips a zero-terminated field, its zero byte included.
IoResult<void> skip_terminated(VerifiedArtifactReader& reader) {
    // Starts non-zero so that at least one byte is read: an empty field still has its zero byte to
    // consume.
    char byte = 1;
    while (byte != 0) VSS_TRY_VOID(read_artifact_exact(reader, &byte, 1));
    return {};
}

IoResult<void> skip_bytes(VerifiedArtifactReader& reader, std::size_t count) {
    std::vector<char> skipped(count);
    return read_artifact_exact(reader, skipped.data(), count);
}

}  // namespace

// The optional fields carry no offsets, so they must be consumed in the order the format lays them
// down: extra, name, comment, checksum. On success the reader stands on the first DEFLATE byte,
// where GzipStream has to begin.
Result<void> read_gzip_header(VerifiedArtifactReader& reader) {
    unsigned char header[10];
    auto read = read_artifact_exact(reader, reinterpret_cast<char*>(header), sizeof header);
    if (!read) return step_failure(INTEGRITY, "gzip header could not be read", read.error());
    if (header[0] != 0x1f || header[1] != 0x8b) {
        char text[40];
        std::snprintf(text, sizeof text, "not a gzip member: magic 0x%02x%02x", header[0], header[1]);
        return fail(INTEGRITY, text);
    }
    if (header[2] != 8) return fail(INTEGRITY, "gzip compression method " + std::to_string(header[2]) + " is not DEFLATE");
    const unsigned char flags = header[3];
    if (flags & RESERVED) {
        std::string bits = "0b";
        for (int bit = 7; bit >= 0; --bit) bits += (flags >> bit) & 1 ? '1' : '0';
        return fail(INTEGRITY, "gzip reserved flag bits set: " + bits);
    }
    if (flags & FEXTRA) {
        unsigned char length[2];
        auto got = read_artifact_exact(reader, reinterpret_cast<char*>(length), 2);
        if (!got) return step_failure(INTEGRITY, "gzip extra field length could not be read", got.error());
        // Low byte first: 04 01 is 4 + 256 = 260 bytes. Two bytes cannot state more than 65535,
        // which bounds the buffer skip_bytes allocates.
        auto skipped = skip_bytes(reader, static_cast<std::size_t>(length[0] | length[1] << 8));
        if (!skipped) return step_failure(INTEGRITY, "gzip extra field could not be read", skipped.error());
    }
    if (flags & FNAME) {
        auto skipped = skip_terminated(reader);
        if (!skipped) return step_failure(INTEGRITY, "gzip name field could not be read", skipped.error());
    }
    if (flags & FCOMMENT) {
        auto skipped = skip_terminated(reader);
        if (!skipped) return step_failure(INTEGRITY, "gzip comment field could not be read", skipped.error());
    }
    if (flags & FHCRC) {
        auto skipped = skip_bytes(reader, 2);
        if (!skipped) return step_failure(INTEGRITY, "gzip header checksum could not be read", skipped.error());
    }
    return {};
}

GzipStream::GzipStream(VerifiedArtifactReader& reader)
    : reader_(reader), input_(INPUT_CHUNK), crc_(static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0))) {}

// A failure is kept, so every call after it fails the same way. A result of 0 for a non-zero size
// means the end with a checked trailer, hence the loop goes on while a step merely consumes input.
IoResult<std::size_t> GzipStream::read(char* buffer, std::size_t size) {
    if (failure_) return std::unexpected(*failure_);
    if (ended_ || size == 0) return 0;
    while (true) {
        // Refills when the last block is used up. A read of 0 bytes marks the reader's end, after
        // which it is not asked again, though the inflater still runs because it may hold output
        // that did not fit earlier.
        if (input_left_ == 0 && !input_ended_) {
            auto n = read_verified_artifact(reader_, input_.data(), input_.size());
            if (!n) return failing(n.error(), 0);
            input_ended_ = *n == 0;
            input_at_ = 0;
            input_left_ = *n;
        }
        auto step = inflater_.step(input_.data() + input_at_, input_left_, buffer, size);
        // A failed step returns no counts, so the inflater is asked how much it wrote before the
        // fault. Those bytes still enter the checksum and reach the caller.
        const std::size_t produced = step ? step->produced : inflater_.produced();
        crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(produced)));
        count_ += produced;
        // Z_BUF_ERROR with no input left and none to come is a truncated stream, not a malformed
        // one, and is left to the next test.
        if (!step && !(step.error() == Z_BUF_ERROR && input_left_ == 0 && input_ended_)) {
            return failing(IoFailure{"DEFLATE stream is malformed: " + std::string(inflate_error_name(step.error()))},
                           produced);
        }
        // Truncation shows in two ways: the Z_BUF_ERROR let through above, or a step that succeeds
        // without consuming, producing or ending.
        if (!step || (step->consumed == 0 && step->produced == 0 && !step->ended && input_left_ == 0 && input_ended_)) {
            return failing(IoFailure{"gzip stream ended before the DEFLATE data did"}, produced);
        }
        // Must come before check_trailer, which takes the trailer from input_at_.
        input_at_ += step->consumed;
        input_left_ -= step->consumed;
        if (step->ended) {
            if (auto checked = check_trailer(); !checked) {
                // Lets InflatedStream tell a bad trailer from a fault inside the data, since it
                // reports the two at different positions.
                failed_at_end_ = true;
                return failing(checked.error(), produced);
            }
        }
        if (produced > 0 || ended_) return produced;
    }
}

// The failure is stored even when bytes are returned, so that the next read gives it and
// InflatedStream::fill can see it at once.
IoResult<std::size_t> GzipStream::failing(IoFailure failure, std::size_t produced) {
    failure_ = std::move(failure);
    if (produced > 0) return produced;
    return std::unexpected(*failure_);
}

IoResult<void> GzipStream::check_trailer() {
    unsigned char trailer[8];
    // The trailer may straddle the buffered block: with 3 bytes left in input_, the other 5 come
    // straight from the reader.
    const std::size_t from_input = std::min<std::size_t>(input_left_, sizeof trailer);
    std::memcpy(trailer, input_.data() + input_at_, from_input);
    input_left_ -= from_input;
    if (from_input < sizeof trailer) {
        auto rest = read_artifact_exact(reader_, reinterpret_cast<char*>(trailer) + from_input, sizeof trailer - from_input);
        if (!rest) {
            // A short read is renamed as truncation; the reader's other failures keep their own
            // text.
            if (rest.error().text == SHORT_READ) return std::unexpected(IoFailure{"gzip trailer is truncated"});
            return std::unexpected(rest.error());
        }
    }
    const std::uint32_t stated_crc = le32(trailer);
    const std::uint32_t stated_size = le32(trailer + 4);
    if (stated_crc != crc_) {
        return std::unexpected(IoFailure{"gzip CRC-32 mismatch: stated " + crc_text(stated_crc) + ", inflated " + crc_text(crc_)});
    }
    // The trailer holds the length modulo 2^32, so a stream of 4294967301 bytes states 5; the cast
    // cuts count_ down to match.
    if (stated_size != static_cast<std::uint32_t>(count_)) {
        return std::unexpected(IoFailure{"gzip length mismatch: stated " + std::to_string(stated_size) + ", inflated " +
                                         std::to_string(count_)});
    }
    // Set once both checks have passed, so ended() also means that the trailer agreed.
    ended_ = true;
    return {};
}

InflatedStream::InflatedStream(VerifiedArtifactReader& reader, bool ahead) : stream_(reader) {
    if (!ahead) return;
    // A thread that cannot be started leaves the inflating to the reads.
    ahead_ = relay_.start([this] {
        // Stops after the last piece, or when send refuses one because the stream is being
        // destroyed early. Without either exit the relay's destructor would wait for ever.
        while (true) {
            Piece piece = relay_.spare();
            fill(piece);
            const bool last = piece.last;
            if (!relay_.send(std::move(piece)) || last) return;
        }
    });
}

// As much of the stream as a piece holds, up to its end or its failure. A failure the
// stream keeps for its next read belongs to the bytes just inflated.
void InflatedStream::fill(Piece& piece) {
    // A recycled piece still carries its former state, so every field is set anew; its buffer
    // already has this size and is not allocated again.
    piece.bytes.resize(PIECE_SIZE);
    piece.size = 0;
    piece.failure.reset();
    piece.failure_at_end = false;
    piece.last = false;
    while (piece.size < PIECE_SIZE) {
        auto n = stream_.read(piece.bytes.data() + piece.size, PIECE_SIZE - piece.size);
        if (n) piece.size += *n;
        // Looked at even when the read gave bytes, since the stream may have kept a failure behind
        // them. It also guards the use of *n below: a read without a value has always stored a
        // failure.
        if (stream_.failure()) {
            piece.failure = *stream_.failure();
            piece.failure_at_end = stream_.failed_at_end();
            piece.last = true;
            return;
        }
        if (*n == 0 || stream_.ended()) {
            piece.last = true;
            return;
        }
    }
}

void InflatedStream::next_piece() {
    at_ = 0;
    if (!ahead_) {
        fill(current_);
        return;
    }
    // Before the first piece, current_ has no buffer worth handing back.
    if (!current_.bytes.empty()) relay_.recycle(std::move(current_));
    auto received = relay_.receive();
    if (received) {
        current_ = std::move(*received);
        return;
    }
    // The inflating side ended by an exception: the read that wants more fails.
    current_ = Piece{};
    current_.failure = IoFailure{"inflating ahead of the writes failed: " + received.error(), true};
    current_.last = true;
}

IoResult<std::size_t> InflatedStream::read(char* buffer, std::size_t size) {
    if (size == 0) return 0;
    // A loop, because a piece may be empty, as when the stream ends just after a full one. At the
    // start current_ is empty and not last, so the first read fetches a piece.
    while (at_ == current_.size) {
        if (current_.last) {
            if (current_.failure) return std::unexpected(*current_.failure);
            return 0;
        }
        next_piece();
    }
    const std::size_t left = current_.size - at_;
    // With 10 bytes left before a bad trailer, a read of 4 gets 4, while a read of 10 or more
    // fails and leaves at_ unmoved.
    if (current_.failure && current_.failure_at_end && size >= left) return std::unexpected(*current_.failure);
    const std::size_t count = std::min(size, left);
    std::memcpy(buffer, current_.bytes.data() + at_, count);
    at_ += count;
    return count;
}

}  // namespace vss::core::archive
