/*
 * Canonicalises the whole path where it leads to a directory, or the parent's path where nothing
 * stands at the name, and falls back to the text.
 */
#include "core/software/prefix_resolution.hpp"

#include <sys/stat.h>

#include "core/fs/path.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

std::string resolve_software_prefix(const std::string& text) {
    if (auto st = sys::stat(text)) {
        if (!S_ISDIR(st->st_mode)) return text;
        auto real = sys::realpath(text);
        return real ? *real : text;
    } else if (!st.error().not_found()) {
        return text;
    }
    // Nothing there; a link leading nowhere stays as it is.
    if (auto own = sys::lstat(text); own || !own.error().not_found()) return text;
    const std::optional<std::string> leaf = file_name(text);
    const std::optional<std::string> parent = parent_path(text);
    if (!leaf || !parent || parent->empty()) return text;
    // With "/a" a link to "/b" and no "/b/p", "/a/p" becomes "/b/p".
    auto real_parent = sys::realpath(*parent);
    return real_parent ? join_path(*real_parent, *leaf) : text;
}

}  // namespace vss::core::software
