#pragma once

#include <cstdint>
#include <string>

namespace vss::protocol {

// The five bundle flags of a command that names a bundle. The texts are checked against
// the bundle itself by bundle validation, not when they are read.
struct BundleClaim {
    std::string bundle;           // --bundle (a path)
    std::string bundle_format;    // --bundle-format
    std::string bundle_digest;    // --bundle-digest
    std::string artifact_digest;  // --artifact-digest
    std::uint64_t bundle_size = 0;  // --bundle-size

    friend bool operator==(const BundleClaim&, const BundleClaim&) = default;
};

}  // namespace vss::protocol
