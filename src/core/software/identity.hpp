#pragma once
// The device and inode numbers of a file or directory, as software records carry them.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vss::core::software {

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const Identity&, const Identity&) = default;
};

inline Identity identity_of(const struct stat& st) {
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Appends {"device":D,"inode":I}, both in decimal: the one written form of an Identity.
void encode_identity(const Identity& identity, std::string& out);

}  // namespace vss::core::software
