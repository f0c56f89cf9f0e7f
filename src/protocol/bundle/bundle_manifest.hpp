#pragma once
// The two bundle members whose content is read: the manifest `bundle.json` (what the
// bundle is, its identity digest, its component adaptations and the file table) and the
// setup passport `setup-passport.json` (the setup's stable id and version).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"

namespace vss::protocol {

inline constexpr std::string_view BUNDLE_MANIFEST_NAME = "bundle.json";

// The most JSON values (every object, array, string, number, boolean and null) that
// bundle.json and the passport may hold: many times what a file table at its row ceiling
// needs, and small enough that a manifest of nothing but values costs a few tens of
// megabytes to refuse, not many times its size.
inline constexpr std::size_t BUNDLE_MANIFEST_MAX_VALUES = 262144;

enum class BundleFileKind : std::uint8_t { file = 0, symlink, hardlink, special, other };

// The part of a shared configuration file that a bundle file contributes.
struct Contribution {
    std::string parser_id;      // "toml/1" or "json/1"
    std::string ownership_key;  // the top-level key it owns
    core::json::Value host_digest;  // any JSON value, as read
};

// One row of the file table; the archive carries the file as "files/" + path.
struct BundleFile {
    std::string path;
    std::string digest;  // digest text of the file's bytes
    std::uint64_t byte_length = 0;
    std::uint32_t mode = 0;  // decimal in the JSON: 420 is 0o644
    std::string owner;       // stable_id of the component adaptation it belongs to
    BundleFileKind kind = BundleFileKind::file;
    std::optional<Contribution> contribution;
};

// Limits a bundle declares for itself; none leaves the system's ceiling alone.
struct BundleLimits {
    std::optional<std::uint64_t> max_files;
    std::optional<std::uint64_t> max_file_bytes;
    std::optional<std::uint64_t> max_bundle_bytes;
};

struct ConversionEntry {
    std::string stable_id;
    std::string component_type;
    std::string native_surface;
};

struct ConversionReport {
    bool complete = false;
    std::vector<ConversionEntry> entries;
};

// The provider projection profile a bundle was compiled for.
struct ProjectionProfileBinding {
    std::string profile_id;
    std::string profile_digest;
    std::string target_scope;  // "global", "project" or "user_root"
};

struct ProjectionArtifactBinding {
    std::string digest;
    std::uint64_t size_bytes = 0;
};

// One component of the setup, adapted to the profile, with the bundle paths it brings.
struct ComponentAdaptationBinding {
    std::string stable_id;
    std::string version;
    std::string passport_digest;
    std::string adaptation_id;  // "adaptation_" + 64 lower-case hexadecimal digits
    ProjectionArtifactBinding projection_artifact;
    std::string provider_component_kind;
    std::string projection_kind;
    std::vector<std::string> member_paths;
};

struct BundleManifest {
    std::uint32_t schema_version = 0;
    std::string bundle_format;
    std::uint32_t protocol_version = 0;
    std::string harness_id;
    std::optional<std::string> target_scope;
    std::optional<ProjectionProfileBinding> projection_profile;
    std::vector<ComponentAdaptationBinding> component_adaptations;
    std::string builder_version;
    std::string bundle_digest;
    std::string input_digest;
    ConversionReport conversion_report;
    std::vector<std::string> managed_paths;
    std::vector<BundleFile> files;
    BundleLimits limits;
};

struct SetupPassport {
    std::string stable_id;
    std::string version;
};

// "bundle.json does not parse: {reader message}" (unsupported_bundle_format); more than
// BUNDLE_MANIFEST_MAX_VALUES values is "too many values at line L column C".
core::WireResult<BundleManifest> parse_bundle_manifest(std::string_view bytes);

// Lenient: a passport that does not read as one is none, never a refusal.
std::optional<SetupPassport> parse_setup_passport(std::string_view bytes);

}  // namespace vss::protocol
