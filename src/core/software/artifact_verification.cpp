#include "core/software/artifact_verification.hpp"

#include <algorithm>

#include "core/fs/path.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

using archive::ARTIFACT_BLOCK_SIZE;
using archive::ARTIFACT_DIFFERS;
using archive::ARTIFACT_NOT_STABLE;

constexpr std::string_view SHOWN = "software artifact";

std::unexpected<ProviderError> not_stable(std::optional<std::string> source) {
    return fail(ProviderErrorKind::state_unavailable, std::string(ARTIFACT_NOT_STABLE), std::move(source));
}

std::unexpected<ProviderError> differs() {
    return fail(ProviderErrorKind::integrity_mismatch, std::string(ARTIFACT_DIFFERS));
}

// Whole seconds above the budget, or exactly the budget with a fraction, is too long; a
// clock that reads earlier than the start counts as no time.
bool budget_spent(std::int64_t start, std::int64_t now) {
    return now > start && now - start > archive::ARTIFACT_READ_BUDGET_NANOS;
}

// Exactly `size` bytes, retrying short reads; an end first is an error.
Result<void> read_block(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        auto n = sys::read(fd, buffer + done, size - done, SHOWN);
        if (!n) return not_stable(n.error().text());
        if (*n == 0) return not_stable(std::string(archive::SHORT_READ));
        done += *n;
    }
    return {};
}

}  // namespace

Result<ArtifactBlocks> hash_artifact_blocks(int fd, const PlatformArtifact& row, const MonotonicClock& clock) {
    ArtifactBlocks out;
    Sha256 whole;
    std::vector<char> buffer(ARTIFACT_BLOCK_SIZE, 0);
    const std::int64_t start = clock();
    std::uint64_t remaining = row.byte_length;
    while (remaining > 0) {
        if (budget_spent(start, clock())) return not_stable(std::string(archive::ARTIFACT_BUDGET_EXCEEDED));
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(ARTIFACT_BLOCK_SIZE, remaining));
        VSS_TRY_VOID(read_block(fd, buffer.data(), size));
        whole.update(buffer.data(), size);
        Sha256 block;
        block.update(buffer.data(), size);
        out.blocks.push_back(block.finish());
        remaining -= size;
    }
    char extra = 0;
    auto n = sys::read(fd, &extra, 1, SHOWN);
    if (!n) return not_stable(n.error().text());
    if (*n != 0) return differs();
    out.digest = whole.finish_text();
    return out;
}

Result<archive::VerifiedArtifactReader> verify_software_artifact(const PlatformArtifact& row, const std::string& path,
                                                                 const MonotonicClock& clock) {
    const std::optional<std::string> name = file_name(path);
    const std::optional<std::string> parent = parent_path(path);
    if (!name || !parent) return differs();
    auto directory = sys::open(parent->empty() ? std::string(".") : *parent, O_PATH | O_DIRECTORY);
    if (!directory) return not_stable(directory.error().text());
    // Non-blocking, so a FIFO or device at the name cannot hold the open; never a link.
    auto file = sys::openat(directory->get(), *name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, path);
    if (!file) return not_stable(file.error().text());
    directory->reset();
    auto st = sys::fstat(file->get(), path);
    if (!st) return not_stable(st.error().text());
    if (!S_ISREG(st->st_mode) || row.byte_length > ARTIFACT_LENGTH_LIMIT) {
        return fail(ProviderErrorKind::state_unavailable, std::string(ARTIFACT_NOT_BOUNDED));
    }
    const auto length = static_cast<std::uint64_t>(st->st_size);
    if (length != row.byte_length) {
        return fail(ProviderErrorKind::integrity_mismatch, "software artifact is " + std::to_string(length) +
                                                               " bytes; the plan named " +
                                                               std::to_string(row.byte_length));
    }
    VSS_TRY(ArtifactBlocks hashed, hash_artifact_blocks(file->get(), row, clock));
    if (hashed.digest != row.sha256) {
        return fail(ProviderErrorKind::integrity_mismatch,
                    "software artifact hashes to " + hashed.digest + "; the plan named " + std::string(row.sha256));
    }
    // The reader's budget starts now, with the metadata seen before the hashing.
    archive::VerifiedArtifactReader reader(std::move(*file), row.byte_length, std::move(hashed.blocks),
                                           archive::stamp_of(*st));
    reader.set_expected_sha256(std::string(row.sha256));
    VSS_TRY_VOID(archive::artifact_file_identity(reader));
    return reader;
}

}  // namespace vss::core::software
