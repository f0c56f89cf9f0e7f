/*
 * Looks at the whole text for emptiness and forbidden characters, then walks the pieces between
 * slashes and stops at the first bad one.
 */
#include "core/state/durable_relative_path.hpp"

#include <string>

namespace vss::core {

Result<void> validate_durable_relative_path(std::string_view text) {
    bool ok = !text.empty() && text.find('\\') == std::string_view::npos &&
              text.find('\0') == std::string_view::npos;
    for (std::size_t start = 0; ok;) {
        std::size_t end = text.find('/', start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        ok = !piece.empty() && piece != "." && piece != "..";
        if (end == std::string_view::npos) break;
        // For "a/" the next start equals the length, so the last piece is empty and the path is
        // refused.
        start = end + 1;
    }
    if (ok) return {};
    return fail(ProviderErrorKind::integrity_mismatch, "invalid relative path in a durable record: " + std::string(text));
}

}  // namespace vss::core
