/*
 * Converts an Identity to JSON text or a JSON value and back.
 */
#include "core/software/identity.hpp"

namespace vss::core::software {

namespace {

// These names must match those in encode_identity and identity_value, or identities already
// written can no longer be read.
constexpr std::array<json::Field<Identity>, 2> IDENTITY_FIELDS = {
    json::field<&Identity::device>("device"),
    json::field<&Identity::inode>("inode"),
};

}  // namespace

void encode_identity(const Identity& identity, std::string& out) {
    // Device 5 and inode 12 become {"device":5,"inode":12}, without spaces.
    out += "{\"device\":";
    out += std::to_string(identity.device);
    out += ",\"inode\":";
    out += std::to_string(identity.inode);
    out += '}';
}

json::Value identity_value(const Identity& identity) {
    return json::make_object({{"device", identity.device}, {"inode", identity.inode}});
}

json::Decoded<void> decode_into(const json::Value& value, Identity& out) {
    return json::read_record_into(value, "Identity", IDENTITY_FIELDS, out, json::UnknownMembers::skip);
}

}  // namespace vss::core::software
