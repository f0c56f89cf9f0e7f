#pragma once
// What ties a bundle's archive to its manifest: the four fixed members first, in their
// order, every member name once; and the manifest's identity, its `bundle_digest`, being
// the tagged digest of the manifest itself without that member.

#include <array>
#include <string_view>

#include "core/error/wire_refusal.hpp"
#include "protocol/bundle/bundle_zip.hpp"

namespace vss::protocol {

inline constexpr std::array<std::string_view, 4> BUNDLE_MEMBER_FILES = {
    "bundle.json", "setup-passport.json", "composition-report.json", "conversion-report.json"};
inline constexpr std::string_view BUNDLE_IDENTITY_TAG = "olvo:bundle:v1";
// Payload members are "files/" + the file's path relative to the setup root.
inline constexpr std::string_view PAYLOAD_PREFIX = "files/";

// The bytes of member 0, bundle.json.
core::WireResult<std::string_view> check_bundle_members(const BundleArchive& members);

// The bytes of member 1, setup-passport.json; only after check_bundle_members passed.
std::string_view passport_member_bytes(const BundleArchive& members);

core::WireResult<void> check_manifest_identity(std::string_view manifest_bytes, std::string_view bundle_digest);

// "the manifest's identity is not the one the caller named" (digest_mismatch).
core::WireRefusal manifest_identity_mismatch();

}  // namespace vss::protocol
