/*
 * Turns a manifest's file table and the archive's members into the set of files that may be
 * written. Totals are tested first, so an oversized bundle is refused before any content is
 * hashed. Then each row is checked by its declaration, by letter case and against the payload
 * member with the same path, and is added to the result. A last pass looks the other way, from
 * members to rows, so that both sides name the same paths. The first refusal ends the work, and no
 * partial set is returned.
 */
#include "protocol/bundle/bundle_file_set.hpp"

#include <algorithm>
#include <limits>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/digest/sha256.hpp"
#include "core/text/lower_case.hpp"
#include "protocol/bundle/bundle_members.hpp"
#include "protocol/bundle/bundle_path.hpp"
#include "protocol/bundle/quoted_text.hpp"

namespace vss::protocol {

namespace {

using core::ProviderErrorCode;

// With the file ceiling of 2000, a declared 10 stays 10 and 5000 becomes 2000. A declared 0 is a
// real limit of none, not a request for the ceiling.
std::uint64_t lower_of(std::optional<std::uint64_t> declared, std::uint64_t ceiling) {
    return declared ? std::min(*declared, ceiling) : ceiling;
}

std::unexpected<core::WireRefusal> row_refusal(ProviderErrorCode code, std::string_view path, std::string_view rest) {
    return core::refuse(code, quoted_form(path) + std::string(rest));
}

// Builds the digits from the lowest three bits upward: 420 gives 4, then 4, then 6, each put in
// front of the last, for "644". The do loop runs at least once, so mode 0 prints "0".
std::string octal(std::uint32_t mode) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (mode & 7)));
        mode >>= 3;
    } while (mode != 0);
    return digits;
}

// Payload members by payload path, in byte order. A name that is "files/" alone or ends
// in "/" is not a payload member.
std::map<std::string_view, std::string_view> payload_index(const BundleArchive& members) {
    std::map<std::string_view, std::string_view> index;
    for (const BundleMember& member : members) {
        std::string_view name = member.name;
        if (!name.starts_with(PAYLOAD_PREFIX) || name.size() == PAYLOAD_PREFIX.size() || name.ends_with('/')) continue;
        index.emplace(name.substr(PAYLOAD_PREFIX.size()), member.bytes);
    }
    return index;
}

// Looks at the row alone, before the archive is searched or anything is hashed. The path rules
// come first, so the later tests work on a path that has passed them.
core::WireResult<void> check_row_declaration(const BundleFile& row, const EffectiveLimits& limits) {
    VSS_TRY_VOID(check_bundle_path(row.path));
    // The harness's own runtime files are never captured, so a bundle writing one would
    // overwrite them with no backup to put them back from.
    if (core::harness_descriptor().is_runtime_path(row.path)) {
        return row_refusal(ProviderErrorCode::unsupported_native_surface, row.path,
                           " is a runtime file of the harness, which no setup writes");
    }
    // Each kind but file returns, so only a plain file goes on to the mode test. A kind name the
    // manifest reader does not know arrives here as other.
    switch (row.kind) {
        case BundleFileKind::file: break;
        case BundleFileKind::symlink:
        case BundleFileKind::hardlink:
            return row_refusal(ProviderErrorCode::link_not_allowed, row.path,
                               " is declared as a link, which is never materialized");
        case BundleFileKind::special:
        case BundleFileKind::other:
            return row_refusal(ProviderErrorCode::special_file_not_allowed, row.path,
                               " is declared as neither a file nor a link");
    }
    // The whole value must match, so 0600 or 04755 is refused rather than masked down.
    if (row.mode != MODE_REGULAR && row.mode != MODE_EXECUTABLE) {
        return row_refusal(ProviderErrorCode::unsupported_native_surface, row.path,
                           " declares mode " + octal(row.mode) + ", which is not allowed");
    }
    if (row.byte_length > limits.file_bytes) {
        return row_refusal(ProviderErrorCode::limit_exceeded, row.path, " is larger than the declared file limit");
    }
    return {};
}

}  // namespace

EffectiveLimits effective_limits(const BundleLimits& declared) {
    return EffectiveLimits{lower_of(declared.max_files, BUNDLE_FILE_COUNT_CEILING),
                           lower_of(declared.max_file_bytes, BUNDLE_FILE_BYTES_CEILING),
                           lower_of(declared.max_bundle_bytes, BUNDLE_BYTES_CEILING)};
}

core::WireResult<BundleFileSet> check_bundle_files(const BundleManifest& manifest, const BundleArchive& members,
                                                   std::uint64_t artifact_length) {
    const EffectiveLimits limits = effective_limits(manifest.limits);
    if (manifest.files.size() > limits.files) {
        return core::refuse(ProviderErrorCode::limit_exceeded, std::to_string(manifest.files.size()) +
                                                                   " files declared against a limit of " +
                                                                   std::to_string(limits.files));
    }
    if (artifact_length > limits.bundle_bytes) {
        return core::refuse(ProviderErrorCode::limit_exceeded, "the artifact is " + std::to_string(artifact_length) +
                                                                   " bytes against a limit of " +
                                                                   std::to_string(limits.bundle_bytes));
    }
    // Members may share stored bytes, so the table, not the artifact, says how much a
    // bundle writes: that too stays within the ceiling of a whole bundle.
    std::uint64_t declared_bytes = 0;
    // Row lengths have not met the per-file limit yet, so one may be near 2^64. Lengths of 2^64-1
    // and 2 would wrap to 1 and look small; saturating at the maximum keeps the total above the
    // ceiling.
    for (const BundleFile& row : manifest.files) {
        if (__builtin_add_overflow(declared_bytes, row.byte_length, &declared_bytes)) {
            declared_bytes = std::numeric_limits<std::uint64_t>::max();
            break;
        }
    }
    // The fixed ceiling applies here, not the bundle's own lower limit: 16 rows of 4 MiB pass, 17
    // do not.
    if (declared_bytes > BUNDLE_BYTES_CEILING) {
        return core::refuse(ProviderErrorCode::limit_exceeded, "the file table declares " +
                                                                   std::to_string(declared_bytes) +
                                                                   " bytes against a limit of " +
                                                                   std::to_string(BUNDLE_BYTES_CEILING));
    }
    const auto payload = payload_index(members);
    std::map<std::string, std::string_view> lower_case_keys;  // key to the first path that gave it
    BundleFileSet files;
    for (const BundleFile& row : manifest.files) {
        VSS_TRY_VOID(check_row_declaration(row, limits));
        // Paths such as "Docs/a.md" and "docs/a.md" would land on one file where the file system
        // ignores case. An exact repeat has the same key and the same path, so it passes this test
        // and is left to the emplace into files below.
        const auto [earlier, first] = lower_case_keys.emplace(core::unicode_lower(row.path), row.path);
        if (!first && earlier->second != row.path) {
            return row_refusal(ProviderErrorCode::path_duplicate, row.path,
                               " and " + quoted_form(earlier->second) + " differ only in case");
        }
        auto carried = payload.find(row.path);
        if (carried == payload.end()) {
            return core::refuse(ProviderErrorCode::digest_mismatch,
                                "the manifest declares " + quoted_form(row.path) + ", which the archive does not carry");
        }
        const std::string_view bytes = carried->second;
        // Length is compared before the hash, so a wrong size costs no hashing.
        if (bytes.size() != row.byte_length) {
            return row_refusal(ProviderErrorCode::digest_mismatch, row.path,
                               " is " + std::to_string(bytes.size()) + " bytes, not " +
                                   std::to_string(row.byte_length));
        }
        if (core::sha256_digest_text(bytes) != row.digest) {
            return row_refusal(ProviderErrorCode::digest_mismatch, row.path,
                               " does not hash to the digest that declares it");
        }
        if (!files.emplace(row.path, BundleFileEntry{bytes, row.mode}).second) {
            return row_refusal(ProviderErrorCode::path_duplicate, row.path, " is declared twice");
        }
    }
    for (const auto& [path, bytes] : payload) {
        if (!files.contains(path)) {
            return core::refuse(ProviderErrorCode::unsupported_native_surface,
                                "the archive carries " + quoted_form(path) + ", which the manifest does not declare");
        }
    }
    // The keys are copies, but each entry's bytes still point into the archive data, which must
    // outlive the set.
    return files;
}

}  // namespace vss::protocol
