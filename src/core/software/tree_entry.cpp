/*
 * Converts entry kinds to their record names and back, both ways through one switch so the two
 * cannot disagree.
 */
#include "core/software/tree_entry.hpp"

namespace vss::core::software {

std::string_view entry_kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::directory: return "directory";
        case EntryKind::file: return "file";
        case EntryKind::link: return "link";
    }
    return "directory";
}

std::optional<EntryKind> entry_kind_from_name(std::string_view name) {
    // An unknown name, or one in another case, gives none.
    for (EntryKind kind : {EntryKind::directory, EntryKind::file, EntryKind::link}) {
        if (entry_kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

}  // namespace vss::core::software
