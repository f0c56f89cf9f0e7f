#include "core/software/identity.hpp"

namespace vss::core::software {

void encode_identity(const Identity& identity, std::string& out) {
    out += "{\"device\":";
    out += std::to_string(identity.device);
    out += ",\"inode\":";
    out += std::to_string(identity.inode);
    out += '}';
}

}  // namespace vss::core::software
