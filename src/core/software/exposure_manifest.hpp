#pragma once
// The two files that describe an exposed command beside it in a prefix's `bin`: the
// version file ".<command>.version" (the version text alone, no line end) and the
// manifest ".<command>.manifest.json", which names the version, the executable's path
// relative to the prefix and the digest of its bytes.
//
// The manifest is written compactly in member order. Its reader skips members it does not
// know, accepts the four values as an array in member order, and tests no value: the
// callers judge the schema version, the path and the digest, and report any failure as
// the software inconsistency error, so the reader's wording never reaches a user.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/record_reader.hpp"

namespace vss::core::software {

// Readers accept at most this many bytes of each file.
inline constexpr std::size_t EXPOSURE_MANIFEST_LIMIT = 16384;
inline constexpr std::size_t EXPOSURE_VERSION_LIMIT = 1024;
// Both files are written with these permission bits.
inline constexpr std::uint32_t EXPOSURE_FILE_MODE = 0600;

struct ExposureManifest {
    std::uint32_t schema_version = 1;
    std::string version;
    std::string executable;         // "<version>/<member>", relative to the prefix
    std::string executable_sha256;  // digest text

    friend bool operator==(const ExposureManifest&, const ExposureManifest&) = default;
};

// ".<command>.version" and ".<command>.manifest.json".
std::string exposure_version_file_name(std::string_view command);
std::string exposure_manifest_file_name(std::string_view command);

// The version, "/", then the member with every backslash made a slash, as UTF-8 (an
// invalid sequence would become U+FFFD).
std::string exposure_executable_path(std::string_view version, std::string_view member);

std::string encode_exposure_manifest(const ExposureManifest& manifest);
json::Decoded<ExposureManifest> decode_exposure_manifest(std::string_view bytes);

}  // namespace vss::core::software
