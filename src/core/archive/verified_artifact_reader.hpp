#pragma once
// The reader of a downloaded artifact that has been verified whole against its pinned
// length and SHA-256. Everything written from the artifact afterwards must be exactly the
// verified bytes, so the reader loads the file again in 64 KiB blocks and hashes each
// loaded block against the digest recorded for it at verification; a block that differs
// is refused. All reads together must finish within 20 seconds of `started`.
//
// The seam to verification is the first constructor: verification hashes the file in
// 64 KiB reads, keeps the SHA-256 of every block in file order (the last possibly
// shorter), and hands over the descriptor it read, the verified length, that table and
// the file's size and modification time as it observed them. The reader starts at
// position 0 with no block loaded and its budget starting now. `hashing_blocks` builds the
// same reader from a file as it is now, for tests and tools that have no verification.
//
// Calling sequence: construct; optionally `rewind` (position 0, no block loaded, budget
// restarted) before extraction; read with `read_verified_artifact`, seeking with
// `set_position`; finally `close_artifact_reader`, which re-checks that the file kept its
// size and modification time and closes it whatever the result.
//
// Verification's own read (the first pass, `first_pass`) is made through a reader too, so
// that the read-only check of an archive (artifact_extraction.hpp) reads the file in the
// same pass as the digest: the reader starts with no block table, and each block is read
// from the file once, when the pass first reaches it in file order, and folded into the
// whole file's SHA-256 and the table. A block the check wants before its turn (a zip's
// tail and central directory) is kept in memory until the pass reaches it, within
// FIRST_PASS_AHEAD_LIMIT bytes (past that, every block up to it is hashed on the way); a
// block behind the pass is read again and checked against the table. A failed read of
// the pass is kept for `finish_first_pass`, whatever text the check put it under.
//
// Read in file order after verification, the reader reads the run of READ_AHEAD_BLOCKS
// blocks that follows the one it loads, and hashes them on reader threads while the
// caller takes the run before (writing checked blocks, say). The reads stay on the
// calling thread, in file order, each after a look at the budget. A block read ahead is
// compared with the table only when the caller reaches it, and handed out only when it
// matches; a read that failed ahead (or found the budget spent) fails there, the blocks
// before it served. Whatever the caller does not reach is dropped.
//
// Reader failures are plain I/O failures (`IoFailure`): the extractors put them after
// their own step's text.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::archive {

inline constexpr std::size_t ARTIFACT_BLOCK_SIZE = 65536;
// Exactly 20 seconds still passes.
inline constexpr std::int64_t ARTIFACT_READ_BUDGET_NANOS = 20'000'000'000;

inline constexpr std::string_view ARTIFACT_BUDGET_EXCEEDED = "software artifact read budget exceeded";
inline constexpr std::string_view ARTIFACT_BLOCK_CHANGED = "software artifact block changed after verification";
inline constexpr std::string_view ARTIFACT_NOT_STABLE = "software artifact is not a stable, bounded regular file";
inline constexpr std::string_view ARTIFACT_DIFFERS = "software artifact differs from the compiled length or SHA-256";
// What a read that cannot fill its buffer before the end of the file fails with.
inline constexpr std::string_view SHORT_READ = "failed to fill whole buffer";
// Blocks a first pass keeps ahead of its hashing: a zip's longest tail (65,557 bytes, at
// most three blocks) and largest central directory (16 MiB, at most 257 blocks).
inline constexpr std::uint64_t FIRST_PASS_AHEAD_LIMIT = 260 * ARTIFACT_BLOCK_SIZE;

// The text of a failed read or file-system step; it follows "step: " in the messages.
struct IoFailure {
    std::string text;
    // The program's own failure (a worker that ended by an exception), not the file's nor
    // the system's: whatever step meets it fails as state_unavailable (step_error).
    bool own = false;
};
template <class T>
using IoResult = std::expected<T, IoFailure>;

IoFailure io_failure(const sys::SysError& error);

// The size and modification time of the artifact as verification observed them.
struct ArtifactFileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
};

ArtifactFileStamp stamp_of(const struct stat& st);

// How a first pass failed: the file could not be read whole within the budget (the
// cause's text), or it changed while it was read (a block read again differs, or a byte
// follows the length).
struct FirstPassFailure {
    bool changed = false;
    IoFailure cause;
};

class VerifiedArtifactReader {
public:
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    VerifiedArtifactReader(sys::UniqueFd descriptor, std::uint64_t length, std::vector<Sha256Bytes> block_digests,
                           ArtifactFileStamp recorded);
    ~VerifiedArtifactReader();
    VerifiedArtifactReader(VerifiedArtifactReader&&) noexcept;
    VerifiedArtifactReader& operator=(VerifiedArtifactReader&&) noexcept;

    // Hashes the blocks of the open file as it is now and records its status.
    static Result<VerifiedArtifactReader> hashing_blocks(sys::UniqueFd descriptor);

    // The reader of verification's own read of the open file, `length` bytes long (see
    // above): its budget runs on `clock` from now.
    static VerifiedArtifactReader first_pass(sys::UniqueFd descriptor, std::uint64_t length,
                                             ArtifactFileStamp recorded, Clock clock);
    // Ends the first pass: every block not reached yet is read and hashed, the budget
    // checked before each, and then no byte may follow the length. Gives the whole file's
    // digest text, or the pass's first failure. Either way the pass is over; on success the
    // reader holds the whole table and is rewound, its budget on the monotonic clock.
    std::expected<std::string, FirstPassFailure> finish_first_pass();

    std::uint64_t length() const { return length_; }
    std::uint64_t position() const { return position_; }
    void set_position(std::uint64_t position) { position_ = position; }
    // Position 0, no block loaded, the budget counted from now.
    void rewind();
    // Replaces the monotonic clock (tests of the budget); restarts the budget on it.
    void set_clock(Clock clock);

    int descriptor() const { return descriptor_.get(); }
    const std::vector<Sha256Bytes>& block_digests() const { return block_digests_; }
    const ArtifactFileStamp& recorded() const { return recorded_; }
    // The pinned digest text the bytes were verified against; installation compares it
    // with the row it installs.
    const std::string& expected_sha256() const { return expected_sha256_; }
    void set_expected_sha256(std::string digest) { expected_sha256_ = std::move(digest); }

private:
    friend IoResult<std::size_t> read_verified_artifact(VerifiedArtifactReader& reader, char* buffer,
                                                        std::size_t size);
    friend Result<void> close_artifact_reader(VerifiedArtifactReader reader);

    // What a first pass holds besides the table.
    struct FirstPass {
        Sha256 whole;
        std::map<std::uint64_t, std::vector<char>> ahead;  // blocks read before their turn
        std::uint64_t ahead_bytes = 0;
        std::optional<IoFailure> failure;  // the first failed read
    };

    std::size_t block_length(std::uint64_t index) const;
    bool budget_spent() const;
    IoResult<void> read_block(std::uint64_t index);
    IoResult<void> load_checked_block(std::uint64_t index);
    IoResult<void> load_first_pass_block(std::uint64_t index);
    IoResult<void> hash_next_block();
    IoResult<void> hash_remaining_blocks();
    // Blocks read and hashed together once the pass hashes what is left: the reader pool
    // starts its threads at this many waiting tasks.
    static constexpr std::uint64_t PASS_RUN_BLOCKS = 32;
    // Blocks of one run read ahead after verification (2 MiB; two runs are held at most).
    static constexpr std::uint64_t READ_AHEAD_BLOCKS = 32;
    IoFailure noted(IoFailure failure);

    // The runs of blocks read ahead (defined with the reader's code).
    struct ReadAhead;
    // The block when a run read ahead holds it, checked and in the buffer; false when no
    // run holds it (what was read ahead is then dropped).
    IoResult<bool> take_read_ahead(std::uint64_t index);
    // Reads the run of blocks from `first` ahead and starts their hashing; nothing past
    // the end.
    void start_read_ahead(std::uint64_t first);

    sys::UniqueFd descriptor_;
    std::uint64_t length_ = 0;
    std::vector<Sha256Bytes> block_digests_;
    ArtifactFileStamp recorded_;
    std::string expected_sha256_;
    std::vector<char> block_;
    bool block_valid_ = false;
    std::uint64_t block_index_ = 0;
    std::uint64_t position_ = 0;
    Clock clock_;
    std::int64_t started_ = 0;
    std::unique_ptr<FirstPass> pass_;  // during a first pass only
    std::unique_ptr<ReadAhead> ahead_;  // once read in file order after verification
};

// Up to `size` bytes from the position, never past the end of the block that holds it;
// 0 at the end of the artifact or for an empty buffer.
IoResult<std::size_t> read_verified_artifact(VerifiedArtifactReader& reader, char* buffer, std::size_t size);

// Exactly `size` bytes from the position; the end of the artifact first is SHORT_READ.
IoResult<void> read_artifact_exact(VerifiedArtifactReader& reader, char* buffer, std::size_t size);

// The stability re-check: the open file must still be a regular file of the recorded size
// and modification time. A failed status read is ARTIFACT_NOT_STABLE (state_unavailable);
// a changed file ARTIFACT_DIFFERS (integrity_mismatch).
Result<void> artifact_file_identity(const VerifiedArtifactReader& reader);

// Runs the stability re-check, then closes the file and releases the tables whatever its
// result; gives the re-check's result.
Result<void> close_artifact_reader(VerifiedArtifactReader reader);

}  // namespace vss::core::archive
