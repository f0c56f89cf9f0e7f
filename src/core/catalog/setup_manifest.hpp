#pragma once
// The manifest `setup.json` of a catalog setup and its strict decoding: members in any
// order, unknown members ignored, a named member given twice, a missing required member
// or a value of the wrong type refused, nothing but white space after the object.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vss::core {

struct CatalogComponentRef {
    std::string stable_id;
    std::string version;
    std::string passport_digest;
    std::string adaptation_id;

    friend bool operator==(const CatalogComponentRef&, const CatalogComponentRef&) = default;
};

struct SetupManifest {
    std::uint32_t schema_version = 0;
    std::string id;
    std::string description;
    std::vector<std::string> sources;  // empty when absent
    // Absent when missing or null.
    std::optional<std::string> setup_stable_id;
    std::optional<std::string> setup_version;
    std::optional<std::string> setup_passport_digest;
    std::vector<CatalogComponentRef> component_refs;  // empty when absent

    friend bool operator==(const SetupManifest&, const SetupManifest&) = default;
};

// The manifest's schema number this build reads.
inline constexpr std::uint32_t SETUP_MANIFEST_SCHEMA = 1;

// Decodes the bytes of a `setup.json`. The error says what did not decode; it is never
// shown to a person (a malformed setup is left out of the catalog silently). The schema
// number and the id are decoded, not checked.
std::expected<SetupManifest, std::string> decode_setup_manifest(std::string_view bytes);

}  // namespace vss::core
