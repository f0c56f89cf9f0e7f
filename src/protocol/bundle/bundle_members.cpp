#include "protocol/bundle/bundle_members.hpp"

#include <set>
#include <string>

#include "core/digest/sha256.hpp"
#include "core/json/reader.hpp"
#include "protocol/bundle/bundle_manifest.hpp"
#include "protocol/bundle/quoted_text.hpp"

namespace vss::protocol {

using core::ProviderErrorCode;

core::WireResult<std::string_view> check_bundle_members(const BundleArchive& members) {
    for (std::size_t i = 0; i < BUNDLE_MEMBER_FILES.size(); ++i) {
        const std::string_view expected = BUNDLE_MEMBER_FILES[i];
        if (members.size() == i) {
            return core::refuse(ProviderErrorCode::unsupported_bundle_format, "the bundle has no " + quoted_form(expected));
        }
        if (members[i].name != expected) {
            return core::refuse(ProviderErrorCode::unsupported_bundle_format,
                                "member " + std::to_string(i) + " is " + quoted_form(members[i].name) + ", not " +
                                    quoted_form(expected));
        }
    }
    std::set<std::string_view> names;
    for (const BundleMember& member : members) {
        if (!names.insert(member.name).second) {
            return core::refuse(ProviderErrorCode::path_duplicate, "member " + quoted_form(member.name) + " appears twice");
        }
    }
    return members[0].bytes;
}

std::string_view passport_member_bytes(const BundleArchive& members) { return members.at(1).bytes; }

core::WireResult<void> check_manifest_identity(std::string_view manifest_bytes, std::string_view bundle_digest) {
    core::json::ReadOptions options;
    options.max_values = BUNDLE_MANIFEST_MAX_VALUES;
    auto parsed = core::json::parse(manifest_bytes, options);
    if (!parsed) {
        return core::refuse(ProviderErrorCode::unsupported_bundle_format,
                            std::string(BUNDLE_MANIFEST_NAME) + " does not parse: " + parsed.error().message);
    }
    if (!parsed->is_object()) {
        return core::refuse(ProviderErrorCode::unsupported_bundle_format,
                            std::string(BUNDLE_MANIFEST_NAME) + " is not an object");
    }
    parsed->erase("bundle_digest");
    VSS_TRY(std::string identity, core::to_wire(core::tagged_canonical_digest(BUNDLE_IDENTITY_TAG, *parsed)));
    if (identity != bundle_digest) {
        return core::refuse(ProviderErrorCode::digest_mismatch, "the manifest does not hash to the identity it declares");
    }
    return {};
}

core::WireRefusal manifest_identity_mismatch() {
    return core::WireRefusal::refusal(ProviderErrorCode::digest_mismatch,
                                      "the manifest's identity is not the one the caller named");
}

}  // namespace vss::protocol
