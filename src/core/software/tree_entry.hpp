#pragma once
// One entry of a version tree as software records keep it: its path below the tree's
// root, its kind, its permission bits and its payload (empty for a directory, the 64
// lower-case hex digits of the content's SHA-256 for a file, the target for a link).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vss::core::software {

enum class EntryKind : std::uint8_t { directory = 0, file = 1, link = 2 };

// "directory", "file", "link".
std::string_view entry_kind_name(EntryKind kind);
std::optional<EntryKind> entry_kind_from_name(std::string_view name);

struct Entry {
    std::string path;
    EntryKind kind = EntryKind::directory;
    std::uint32_t mode = 0;
    std::string payload;

    friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace vss::core::software
