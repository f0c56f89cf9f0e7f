/*
 * Serves an artifact's bytes in blocks, checking a block against a table of SHA-256 digests or,
 * during a first pass, adding its digest to that table. read_verified_artifact is the way in: it
 * looks at the budget, picks a loader by whether pass_ is set, and copies out of block_. The
 * loaders share block_, so block_valid_ and block_index_ say whether its contents may be served.
 * During a first pass the size of block_digests_ is also the index of the next block to fold into
 * the whole digest. finish_first_pass completes the table and drops pass_, after which blocks are
 * checked and read ahead in two alternating runs.
 */
#include "core/archive/verified_artifact_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/fs/reader_pool.hpp"

namespace vss::core::archive {

IoFailure io_failure(const sys::SysError& error) { return IoFailure{error.text()}; }

// Two runs take turns: next is filled and hashed while current is handed out, then they swap. The
// object lives on the heap and its tasks refer to slots and to stop, not to the reader, so moving
// the reader leaves them valid.
struct VerifiedArtifactReader::ReadAhead {
    struct Slot {
        std::vector<char> bytes;
        // Written by a pool thread, so it may be read once settle(false) has succeeded and failure
        // is empty.
        Sha256Bytes digest{};
        std::optional<IoFailure> failure;  // its read failed, or the budget was spent
        bool taken = false;
    };
    struct Run {
        std::uint64_t first = 0;
        std::size_t count = 0;     // slots in use
        std::vector<Slot> slots;   // kept for their buffers
        // The order of the tests matters, because the subtraction is unsigned and would wrap for
        // an index below first. With first 33 and count 32 the run holds 33 to 64; with count 0 it
        // holds nothing.
        bool holds(std::uint64_t index) const { return index >= first && index - first < count; }
    };

    ~ReadAhead() { stop.store(true, std::memory_order_relaxed); }

    // Every hash in flight is done (or skipped, when dropping); the failure of one that
    // ended by an exception.
    IoResult<void> settle(bool dropping) {
        // A task that has not begun sees the flag and returns at once, while one already hashing
        // finishes. The flag is cleared after the wait, or the next run's tasks would skip their
        // hashes too.
        if (dropping) stop.store(true, std::memory_order_relaxed);
        const std::optional<std::string> failed = pool.wait();
        stop.store(false, std::memory_order_relaxed);
        if (failed) return std::unexpected(IoFailure{"software artifact blocks could not be hashed ahead: " + *failed, true});
        return {};
    }

    Run current;  // being taken by the caller
    Run next;     // being hashed
    std::atomic<bool> stop{false};
    ReaderPool pool;  // last: its end waits for the hashes before the slots go
};

ArtifactFileStamp stamp_of(const struct stat& st) {
    return ArtifactFileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                             static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

VerifiedArtifactReader::VerifiedArtifactReader(sys::UniqueFd descriptor, std::uint64_t length,
                                               std::vector<Sha256Bytes> block_digests, ArtifactFileStamp recorded)
    : descriptor_(std::move(descriptor)),
      length_(length),
      block_digests_(std::move(block_digests)),
      recorded_(recorded),
      clock_(&sys::monotonic_nanos),
      started_(sys::monotonic_nanos()) {}

// These are defaulted here rather than in the header because unique_ptr needs the complete
// ReadAhead type to destroy it.
VerifiedArtifactReader::~VerifiedArtifactReader() = default;
VerifiedArtifactReader::VerifiedArtifactReader(VerifiedArtifactReader&&) noexcept = default;
VerifiedArtifactReader& VerifiedArtifactReader::operator=(VerifiedArtifactReader&&) noexcept = default;

Result<VerifiedArtifactReader> VerifiedArtifactReader::hashing_blocks(sys::UniqueFd descriptor) {
    // The status is taken before the blocks are read, so the recorded stamp predates the hashing
    // and a later identity check compares against that earlier state.
    auto st = sys::fstat(descriptor.get(), "software artifact");
    if (!st) return fail(ProviderErrorKind::state_unavailable, std::string(ARTIFACT_NOT_STABLE), st.error().text());
    if (!S_ISREG(st->st_mode)) return fail(ProviderErrorKind::integrity_mismatch, std::string(ARTIFACT_DIFFERS));
    const std::uint64_t length = static_cast<std::uint64_t>(st->st_size);
    std::vector<Sha256Bytes> digests;
    std::vector<char> block(ARTIFACT_BLOCK_SIZE);
    for (std::uint64_t offset = 0; offset < length; offset += ARTIFACT_BLOCK_SIZE) {
        // A length of 150000 gives reads of 65536, 65536 and 18928 bytes. An empty file skips the
        // loop and gets an empty table.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ARTIFACT_BLOCK_SIZE, length - offset));
        auto n = sys::pread_full(descriptor.get(), block.data(), want, static_cast<off_t>(offset), "software artifact");
        if (!n) return fail(ProviderErrorKind::state_unavailable, std::string(ARTIFACT_NOT_STABLE), n.error().text());
        if (*n != want) return fail(ProviderErrorKind::integrity_mismatch, std::string(ARTIFACT_DIFFERS));
        Sha256 hash;
        hash.update(block.data(), want);
        digests.push_back(hash.finish());
    }
    return VerifiedArtifactReader(std::move(descriptor), length, std::move(digests), stamp_of(*st));
}

VerifiedArtifactReader VerifiedArtifactReader::first_pass(sys::UniqueFd descriptor, std::uint64_t length,
                                                          ArtifactFileStamp recorded, Clock clock) {
    VerifiedArtifactReader reader(std::move(descriptor), length, {}, recorded);
    reader.clock_ = std::move(clock);
    // The constructor took its start from the monotonic clock. It must be taken again from the
    // given clock, since budget_spent subtracts one reading from the other.
    reader.started_ = reader.clock_();
    reader.pass_ = std::make_unique<FirstPass>();
    return reader;
}

std::expected<std::string, FirstPassFailure> VerifiedArtifactReader::finish_first_pass() {
    // The cause is taken by value because resetting pass_ destroys the stored failure it may have
    // come from. A change is recognised by the exact text ARTIFACT_BLOCK_CHANGED, so that constant
    // is part of the logic as well as a message.
    const auto failed = [this](IoFailure cause) {
        pass_.reset();
        const bool changed = cause.text == ARTIFACT_BLOCK_CHANGED;
        return std::unexpected(FirstPassFailure{changed, std::move(cause)});
    };
    if (!pass_) return failed(IoFailure{"software artifact was not read by a first pass"});
    // A failure noted during earlier reads decides the result even if the caller carried on after
    // it, so no digest is given for such a pass.
    if (pass_->failure) return failed(*pass_->failure);
    if (auto hashed = hash_remaining_blocks(); !hashed) return failed(hashed.error());
    // One byte more must not exist: the file grew while it was read.
    char extra = 0;
    auto more = sys::pread_full(descriptor_.get(), &extra, 1, static_cast<off_t>(length_), "software artifact");
    if (!more) return failed(io_failure(more.error()));
    if (*more != 0) {
        pass_.reset();
        return std::unexpected(FirstPassFailure{true, IoFailure{"software artifact grew while it was read"}});
    }
    std::string digest = pass_->whole.finish_text();
    pass_.reset();
    // The clock is replaced before rewind, which takes the new start from clock_.
    clock_ = &sys::monotonic_nanos;
    rewind();
    return digest;
}

// Runs read ahead are left alone here. They start at block 1 or later, so the next load of block 0
// finds it in neither run and drops them.
void VerifiedArtifactReader::rewind() {
    position_ = 0;
    block_valid_ = false;
    started_ = clock_();
}

void VerifiedArtifactReader::set_clock(Clock clock) {
    clock_ = std::move(clock);
    started_ = clock_();
}

std::size_t VerifiedArtifactReader::block_length(std::uint64_t index) const {
    // The index must lie inside the file, or the unsigned subtraction wraps. For a length of
    // 150000, block 2 starts at 131072 and has 18928 bytes.
    return static_cast<std::size_t>(std::min<std::uint64_t>(ARTIFACT_BLOCK_SIZE, length_ - index * ARTIFACT_BLOCK_SIZE));
}

// More than the budget since `started_`; a clock that reads earlier counts as no time.
bool VerifiedArtifactReader::budget_spent() const { return clock_() - started_ > ARTIFACT_READ_BUDGET_NANOS; }

// The block's bytes from the file into the buffer, unchecked.
IoResult<void> VerifiedArtifactReader::read_block(std::uint64_t index) {
    const std::size_t size = block_length(index);
    block_.resize(size);
    auto n = sys::pread_full(descriptor_.get(), block_.data(), size,
                             static_cast<off_t>(index * ARTIFACT_BLOCK_SIZE), "software artifact");
    if (!n) return std::unexpected(io_failure(n.error()));
    if (*n != size) return std::unexpected(IoFailure{std::string(SHORT_READ)});
    return {};
}

// The block read again and proved to be the one the table records.
IoResult<void> VerifiedArtifactReader::load_checked_block(std::uint64_t index) {
    // Reading ahead waits until the first pass is over, because until then the table lacks the
    // digests of the blocks that follow.
    if (!pass_) {
        VSS_TRY(bool taken, take_read_ahead(index));
        if (taken) return {};
    }
    VSS_TRY_VOID(read_block(index));
    Sha256 hash;
    hash.update(block_.data(), block_.size());
    // The bound is tested first, so a block without a recorded digest is refused instead of
    // indexing past the table.
    if (index >= block_digests_.size() || hash.finish() != block_digests_[index]) {
        return std::unexpected(IoFailure{std::string(ARTIFACT_BLOCK_CHANGED)});
    }
    if (!pass_) start_read_ahead(index + 1);
    return {};
}

IoResult<bool> VerifiedArtifactReader::take_read_ahead(std::uint64_t index) {
    if (!ahead_) return false;
    ReadAhead& a = *ahead_;
    // In file order, block 0 is loaded directly and starts blocks 1 to 32 in next. Asking for 1
    // waits for those hashes, swaps the runs and starts 33 to 64; asking for 33 does the same
    // again. The wait must precede the swap, since the old current becomes the next run to be
    // overwritten.
    if (!a.current.holds(index) && a.next.holds(index)) {
        if (IoResult<void> settled = a.settle(false); !settled) {
            // Hashes dropped after the failure left their slots unchecked: none is used.
            a.current.count = 0;
            a.next.count = 0;
            return std::unexpected(settled.error());
        }
        std::swap(a.current, a.next);
        a.next.count = 0;
        start_read_ahead(a.current.first + a.current.count);
    }
    // A taken slot has given its bytes away, so a second request for that block, after a seek back
    // for instance, has to go to the file again.
    if (!a.current.holds(index) || a.current.slots[index - a.current.first].taken) {
        // Out of file order: what was read ahead is not wanted.
        const IoResult<void> settled = a.settle(true);
        a.current.count = 0;
        a.next.count = 0;
        if (!settled) return std::unexpected(settled.error());
        return false;
    }
    ReadAhead::Slot& slot = a.current.slots[index - a.current.first];
    // Marked before the failure is looked at, so asking again after a failed read drops the runs
    // and reads the file anew.
    slot.taken = true;
    if (slot.failure) return std::unexpected(*slot.failure);
    // Swapping avoids a copy and leaves the old buffer in the slot for reuse. The bytes reach
    // block_ before the comparison, which is acceptable because read_verified_artifact has already
    // cleared block_valid_ and sets it again only on success.
    block_.swap(slot.bytes);
    if (index >= block_digests_.size() || slot.digest != block_digests_[index]) {
        return std::unexpected(IoFailure{std::string(ARTIFACT_BLOCK_CHANGED)});
    }
    return true;
}

// No hash may be in flight when this is called, because it resizes and overwrites the slots of
// next. Both callers come here either before the first run exists or after settle.
void VerifiedArtifactReader::start_read_ahead(std::uint64_t first) {
    // Rounds up: 150000 bytes make 3 blocks, and an empty file makes none.
    const std::uint64_t blocks = (length_ + ARTIFACT_BLOCK_SIZE - 1) / ARTIFACT_BLOCK_SIZE;
    if (first >= blocks) return;
    if (!ahead_) ahead_ = std::make_unique<ReadAhead>();
    ReadAhead& a = *ahead_;
    ReadAhead::Run& run = a.next;
    run.first = first;
    run.count = 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(READ_AHEAD_BLOCKS, blocks - first));
    // Sized before a task is submitted, since tasks keep references to slots and growing the
    // vector later would move them.
    if (run.slots.size() < wanted) run.slots.resize(wanted);
    std::atomic<bool>* stop = &a.stop;
    while (run.count < wanted) {
        // The slot is counted before its read, so a failed one still belongs to the run and
        // reports its failure when reached. It is also the last: if first is 1 and block 10 fails,
        // the count is 10 and the following run begins at 11.
        ReadAhead::Slot& slot = run.slots[run.count++];
        slot.taken = false;
        slot.failure.reset();
        if (budget_spent()) {
            slot.failure = IoFailure{std::string(ARTIFACT_BUDGET_EXCEEDED)};
            return;
        }
        const std::uint64_t index = first + run.count - 1;
        const std::size_t size = block_length(index);
        slot.bytes.resize(size);
        auto n = sys::pread_full(descriptor_.get(), slot.bytes.data(), size,
                                 static_cast<off_t>(index * ARTIFACT_BLOCK_SIZE), "software artifact");
        if (!n || *n != size) {
            slot.failure = n ? IoFailure{std::string(SHORT_READ)} : io_failure(n.error());
            return;
        }
        a.pool.submit([&slot, stop] {
            if (stop->load(std::memory_order_relaxed)) return;
            Sha256 hash;
            hash.update(slot.bytes.data(), slot.bytes.size());
            slot.digest = hash.finish();
        });
    }
}

// The next block of the pass, taken from those kept ahead or read now, folded into the
// whole digest and the table; it is left in the buffer.
IoResult<void> VerifiedArtifactReader::hash_next_block() {
    const std::uint64_t index = block_digests_.size();
    if (auto kept = pass_->ahead.find(index); kept != pass_->ahead.end()) {
        block_ = std::move(kept->second);
        // The size comes from block_, as the map's vector has just been moved from.
        pass_->ahead_bytes -= block_.size();
        pass_->ahead.erase(kept);
    } else {
        VSS_TRY_VOID(read_block(index));
    }
    // The whole digest depends on order, so blocks must be folded in strictly by index. Taking the
    // index from the table's size ensures that.
    pass_->whole.update(block_.data(), block_.size());
    Sha256 hash;
    hash.update(block_.data(), block_.size());
    block_digests_.push_back(hash.finish());
    return {};
}

// The blocks the pass has not reached, in runs of PASS_RUN_BLOCKS: each run is read in
// file order (the budget checked before each block) and folded into the whole digest on
// this thread, while the blocks' own digests are taken on reader threads.
IoResult<void> VerifiedArtifactReader::hash_remaining_blocks() {
    const std::uint64_t blocks = (length_ + ARTIFACT_BLOCK_SIZE - 1) / ARTIFACT_BLOCK_SIZE;
    std::vector<std::vector<char>> run;
    std::vector<Sha256Bytes> digests;
    ReaderPool pool;  // after what its tasks use, so that it waits for them before those go
    // With 100 blocks of which 4 are already hashed, the runs are 4 to 35, 36 to 67 and 68 to 99.
    while (block_digests_.size() < blocks) {
        const std::uint64_t first = block_digests_.size();
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(PASS_RUN_BLOCKS, blocks - first));
        run.resize(count);
        // Both vectors have their full size before the first submit, so tasks can write digests[k]
        // and read run[k] without either being reallocated.
        digests.assign(count, Sha256Bytes{});
        for (std::size_t k = 0; k < count; ++k) {
            if (budget_spent()) return std::unexpected(IoFailure{std::string(ARTIFACT_BUDGET_EXCEEDED)});
            const std::uint64_t index = first + k;
            if (auto kept = pass_->ahead.find(index); kept != pass_->ahead.end()) {
                run[k] = std::move(kept->second);
                pass_->ahead_bytes -= run[k].size();
                pass_->ahead.erase(kept);
            } else {
                VSS_TRY_VOID(read_block(index));
                run[k].swap(block_);
            }
            pool.submit([&run, &digests, k] {
                Sha256 hash;
                hash.update(run[k].data(), run[k].size());
                digests[k] = hash.finish();
            });
        }
        // This thread and the pool read the same bytes at the same time, which is sound because
        // neither writes them. The wait below must come before the digests are copied and before
        // the next round reuses the buffers.
        for (const std::vector<char>& bytes : run) pass_->whole.update(bytes.data(), bytes.size());
        if (const std::optional<std::string> failed = pool.wait()) {
            return std::unexpected(IoFailure{"software artifact blocks could not be hashed: " + *failed, true});
        }
        block_digests_.insert(block_digests_.end(), digests.begin(), digests.end());
    }
    block_valid_ = false;
    return {};
}

// With 10 blocks hashed, block 4 is read again and checked, block 10 is hashed as the next one,
// and block 200 is kept aside or, if it does not fit the limit, reached by hashing 10 to 199
// first.
IoResult<void> VerifiedArtifactReader::load_first_pass_block(std::uint64_t index) {
    if (index < block_digests_.size()) return load_checked_block(index);
    if (index > block_digests_.size()) {
        if (auto kept = pass_->ahead.find(index); kept != pass_->ahead.end()) {
            // Copied, not moved: the pass still needs the kept bytes when it comes to this block.
            block_ = kept->second;
            return {};
        }
        if (pass_->ahead_bytes + block_length(index) <= FIRST_PASS_AHEAD_LIMIT) {
            VSS_TRY_VOID(read_block(index));
            pass_->ahead.emplace(index, block_);
            pass_->ahead_bytes += block_.size();
            return {};
        }
        while (block_digests_.size() < index) VSS_TRY_VOID(hash_next_block());
    }
    return hash_next_block();
}

IoFailure VerifiedArtifactReader::noted(IoFailure failure) {
    // Later failures do not replace the first, and the failure is returned unchanged so callers
    // can wrap the call. Outside a first pass nothing is stored.
    if (pass_ && !pass_->failure) pass_->failure = failure;
    return failure;
}

IoResult<std::size_t> read_verified_artifact(VerifiedArtifactReader& reader, char* buffer, std::size_t size) {
    // A position set beyond the end is treated as the end, and neither case touches the budget or
    // the file.
    if (size == 0 || reader.position_ >= reader.length_) return 0;
    if (reader.budget_spent()) return std::unexpected(reader.noted(IoFailure{std::string(ARTIFACT_BUDGET_EXCEEDED)}));

    const std::uint64_t index = reader.position_ / ARTIFACT_BLOCK_SIZE;
    const std::uint64_t block_start = index * ARTIFACT_BLOCK_SIZE;
    if (!reader.block_valid_ || reader.block_index_ != index) {
        // Cleared before loading because the loaders overwrite block_ before they have checked it;
        // after a failure the next call must load again.
        reader.block_valid_ = false;
        auto loaded = reader.pass_ ? reader.load_first_pass_block(index) : reader.load_checked_block(index);
        if (!loaded) return std::unexpected(reader.noted(loaded.error()));
        reader.block_valid_ = true;
        reader.block_index_ = index;
    }
    // Position 70000 is in block 1, which starts at 65536, so within is 4464 and a full block
    // yields at most 61072 bytes.
    const std::size_t within = static_cast<std::size_t>(reader.position_ - block_start);
    const std::size_t count = std::min(reader.block_.size() - within, size);
    std::memcpy(buffer, reader.block_.data() + within, count);
    reader.position_ += count;
    return count;
}

IoResult<void> read_artifact_exact(VerifiedArtifactReader& reader, char* buffer, std::size_t size) {
    std::size_t done = 0;
    // One read stops at a block's end, so a request that crosses blocks takes several. After a
    // failure the position stays past the bytes already copied.
    while (done < size) {
        VSS_TRY(std::size_t n, read_verified_artifact(reader, buffer + done, size - done));
        if (n == 0) return std::unexpected(IoFailure{std::string(SHORT_READ)});
        done += n;
    }
    return {};
}

Result<void> artifact_file_identity(const VerifiedArtifactReader& reader) {
    auto st = sys::fstat(reader.descriptor(), "software artifact");
    if (!st) return fail(ProviderErrorKind::state_unavailable, std::string(ARTIFACT_NOT_STABLE), st.error().text());
    const ArtifactFileStamp now = stamp_of(*st);
    const ArtifactFileStamp& was = reader.recorded();
    if (!S_ISREG(st->st_mode) || now.size != was.size || now.mtime_seconds != was.mtime_seconds ||
        now.mtime_nanoseconds != was.mtime_nanoseconds) {
        return fail(ProviderErrorKind::integrity_mismatch, std::string(ARTIFACT_DIFFERS));
    }
    return {};
}

Result<void> close_artifact_reader(VerifiedArtifactReader reader) {
    // The check comes first because it needs the descriptor still open.
    Result<void> identity = artifact_file_identity(reader);
    reader.ahead_.reset();
    reader.descriptor_.reset();
    reader.block_digests_ = {};
    reader.block_ = {};
    reader.block_valid_ = false;
    reader.pass_.reset();
    return identity;
}

}  // namespace vss::core::archive
