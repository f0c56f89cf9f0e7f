#include "core/archive/verified_artifact_reader.hpp"

#include <algorithm>
#include <cstring>

namespace vss::core::archive {

IoFailure io_failure(const sys::SysError& error) { return IoFailure{error.text()}; }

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

Result<VerifiedArtifactReader> VerifiedArtifactReader::hashing_blocks(sys::UniqueFd descriptor) {
    auto st = sys::fstat(descriptor.get(), "software artifact");
    if (!st) return fail(ProviderErrorKind::state_unavailable, std::string(ARTIFACT_NOT_STABLE), st.error().text());
    if (!S_ISREG(st->st_mode)) return fail(ProviderErrorKind::integrity_mismatch, std::string(ARTIFACT_DIFFERS));
    const std::uint64_t length = static_cast<std::uint64_t>(st->st_size);
    std::vector<Sha256Bytes> digests;
    std::vector<char> block(ARTIFACT_BLOCK_SIZE);
    for (std::uint64_t offset = 0; offset < length; offset += ARTIFACT_BLOCK_SIZE) {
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

void VerifiedArtifactReader::rewind() {
    position_ = 0;
    block_valid_ = false;
    started_ = clock_();
}

void VerifiedArtifactReader::set_clock(Clock clock) {
    clock_ = clock;
    started_ = clock_();
}

IoResult<std::size_t> read_verified_artifact(VerifiedArtifactReader& reader, char* buffer, std::size_t size) {
    if (size == 0 || reader.position_ >= reader.length_) return 0;
    // A clock that reads earlier than the start counts as no time elapsed.
    const std::int64_t elapsed = reader.clock_() - reader.started_;
    if (elapsed > ARTIFACT_READ_BUDGET_NANOS) return std::unexpected(IoFailure{std::string(ARTIFACT_BUDGET_EXCEEDED)});

    const std::uint64_t index = reader.position_ / ARTIFACT_BLOCK_SIZE;
    const std::uint64_t block_start = index * ARTIFACT_BLOCK_SIZE;
    if (!reader.block_valid_ || reader.block_index_ != index) {
        reader.block_valid_ = false;
        const std::size_t block_length =
            static_cast<std::size_t>(std::min<std::uint64_t>(ARTIFACT_BLOCK_SIZE, reader.length_ - block_start));
        reader.block_.resize(block_length);
        auto n = sys::pread_full(reader.descriptor_.get(), reader.block_.data(), block_length,
                                 static_cast<off_t>(block_start), "software artifact");
        if (!n) return std::unexpected(io_failure(n.error()));
        if (*n != block_length) return std::unexpected(IoFailure{std::string(SHORT_READ)});
        Sha256 hash;
        hash.update(reader.block_.data(), block_length);
        if (index >= reader.block_digests_.size() || hash.finish() != reader.block_digests_[index]) {
            return std::unexpected(IoFailure{std::string(ARTIFACT_BLOCK_CHANGED)});
        }
        reader.block_valid_ = true;
        reader.block_index_ = index;
    }
    const std::size_t within = static_cast<std::size_t>(reader.position_ - block_start);
    const std::size_t count = std::min(reader.block_.size() - within, size);
    std::memcpy(buffer, reader.block_.data() + within, count);
    reader.position_ += count;
    return count;
}

IoResult<void> read_artifact_exact(VerifiedArtifactReader& reader, char* buffer, std::size_t size) {
    std::size_t done = 0;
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
    Result<void> identity = artifact_file_identity(reader);
    reader.descriptor_.reset();
    reader.block_digests_ = {};
    reader.block_ = {};
    reader.block_valid_ = false;
    return identity;
}

}  // namespace vss::core::archive
