/*
 * Builds the dot-file names that belong to a command, the relative path of its executable, and the
 * JSON manifest recording that path with its SHA-256. Encoding and decoding use the same four
 * member names, which have to change together.
 */
#include "core/software/exposure_manifest.hpp"

#include <algorithm>

#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"

namespace vss::core::software {

namespace {

constexpr std::array<json::Field<ExposureManifest>, 4> MANIFEST_FIELDS = {
    json::field<&ExposureManifest::schema_version>("schema_version"),
    json::field<&ExposureManifest::version>("version"),
    json::field<&ExposureManifest::executable>("executable"),
    json::field<&ExposureManifest::executable_sha256>("executable_sha256"),
};

}  // namespace

// The command `tool` gives `.tool.version`.
std::string exposure_version_file_name(std::string_view command) { return "." + std::string(command) + ".version"; }

std::string exposure_manifest_file_name(std::string_view command) {
    return "." + std::string(command) + ".manifest.json";
}

std::string exposure_executable_path(std::string_view version, std::string_view member) {
    std::string path = std::string(version) + "/" + std::string(member);
    // Version `1.2` with member `bin\tool` gives `1.2/bin/tool`. The text is then made valid
    // UTF-8, so for a name with invalid bytes the result differs from the bytes passed in.
    std::replace(path.begin(), path.end(), '\\', '/');
    return json::lossy_utf8(path);
}

std::string encode_exposure_manifest(const ExposureManifest& manifest) {
    std::string out;
    out.reserve(128);
    json::write_compact(json::make_object({{"schema_version", manifest.schema_version},
                                           {"version", manifest.version},
                                           {"executable", manifest.executable},
                                           {"executable_sha256", manifest.executable_sha256}}),
                        out);
    return out;
}

json::Decoded<ExposureManifest> decode_exposure_manifest(std::string_view bytes) {
    auto root = json::parse_record_text(bytes);
    if (!root) return std::unexpected(std::move(root).error());
    // Members outside the table are skipped, so a manifest carrying additional ones can still be
    // read.
    return json::read_record(*root, "Manifest", MANIFEST_FIELDS, json::UnknownMembers::skip);
}

}  // namespace vss::core::software
