#pragma once
// The device and inode numbers of a file or directory, as software records carry them.
// Written exactly as {"device":D,"inode":I}; read from that object (other members are
// skipped, both required, neither twice) or from the array [D,I].

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/json/record_reader.hpp"
#include "core/json/value.hpp"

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

// The same object as a JSON value, for records built as values.
json::Value identity_value(const Identity& identity);

json::Decoded<void> decode_into(const json::Value& value, Identity& out);

}  // namespace vss::core::software
