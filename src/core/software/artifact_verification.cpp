#include "core/software/artifact_verification.hpp"

#include "core/archive/artifact_extraction.hpp"
#include "core/fs/path.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

using archive::ARTIFACT_DIFFERS;
using archive::ARTIFACT_NOT_STABLE;

std::unexpected<ProviderError> not_stable(std::optional<std::string> source) {
    return fail(ProviderErrorKind::state_unavailable, std::string(ARTIFACT_NOT_STABLE), std::move(source));
}

std::unexpected<ProviderError> differs() {
    return fail(ProviderErrorKind::integrity_mismatch, std::string(ARTIFACT_DIFFERS));
}

std::unexpected<ProviderError> pass_failure(const archive::FirstPassFailure& failure) {
    if (failure.changed) return differs();
    // A failure of the program's own is not the file's: its text says what failed.
    if (failure.cause.own) return fail(ProviderErrorKind::state_unavailable, failure.cause.text);
    return not_stable(failure.cause.text);
}

}  // namespace

Result<ArtifactBlocks> hash_artifact_blocks(int fd, const PlatformArtifact& row, const MonotonicClock& clock) {
    auto own = sys::dup(fd);
    if (!own) return not_stable(own.error().text());
    auto reader = archive::VerifiedArtifactReader::first_pass(std::move(*own), row.byte_length, {}, clock);
    auto digest = reader.finish_first_pass();
    if (!digest) return pass_failure(digest.error());
    return ArtifactBlocks{reader.block_digests(), std::move(*digest)};
}

Result<CheckedArtifact> verify_and_check_software_artifact(const PlatformArtifact& row, const std::string& path,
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
    // One read of the file: the archive's check reads through the pass, which then hashes
    // whatever the check did not reach. What the check found counts only for the pinned
    // bytes, so the digest is compared first.
    auto reader = archive::VerifiedArtifactReader::first_pass(std::move(*file), row.byte_length,
                                                              archive::stamp_of(*st), clock);
    Result<void> content = archive::check_verified_artifact(reader, row.archive, row.entry_point);
    auto digest = reader.finish_first_pass();
    if (!digest) return pass_failure(digest.error());
    if (*digest != row.sha256) {
        return fail(ProviderErrorKind::integrity_mismatch,
                    "software artifact hashes to " + *digest + "; the plan named " + std::string(row.sha256));
    }
    // The reader's budget starts now, with the metadata seen before the hashing.
    reader.set_expected_sha256(std::string(row.sha256));
    VSS_TRY_VOID(archive::artifact_file_identity(reader));
    CheckedArtifact checked{std::move(reader), std::nullopt};
    if (!content) checked.refusal = std::move(content).error();
    return checked;
}

Result<archive::VerifiedArtifactReader> verify_software_artifact(const PlatformArtifact& row, const std::string& path,
                                                                 const MonotonicClock& clock) {
    VSS_TRY(CheckedArtifact checked, verify_and_check_software_artifact(row, path, clock));
    if (checked.refusal) return std::unexpected(std::move(*checked.refusal));
    return std::move(checked.reader);
}

}  // namespace vss::core::software
