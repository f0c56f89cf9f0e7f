/*
 * Splits a path into components and does the rest of its work on that list: normalising, taking
 * the parent or last name, and matching one path against a root. The components are views into the
 * caller's text, and join_components builds a new string from them. join_path and lies_below skip
 * the split and work on the raw bytes, so spellings such as "a//b" and "a/b" stay different for
 * them.
 */
#include "core/fs/path.hpp"

#include "core/text/terminal_text.hpp"

namespace vss::core {

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.emplace_back("/");
        while (i < path.size() && path[i] == '/') ++i;
    }
    // Lets only a relative path keep its opening ".": "./a" gives "." and "a", while "/./a" gives
    // "/" and "a" because the root is already in the list.
    bool first = out.empty();
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(i, end - i);
        if (!piece.empty() && (piece != "." || first)) out.push_back(piece);
        first = false;
        i = end;
        while (i < path.size() && path[i] == '/') ++i;
    }
    return out;
}

namespace {

std::string join_components(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string out;
    std::size_t i = 0;
    if (count > 0 && parts[0] == "/") {
        out.push_back('/');
        i = 1;
    }
    for (; i < count; ++i) {
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(parts[i]);
    }
    return out;
}

}  // namespace

std::string normalized_path(std::string_view path) {
    auto parts = path_components(path);
    return join_components(parts, parts.size());
}

std::optional<std::string> parent_path(std::string_view path) {
    auto parts = path_components(path);
    if (parts.empty() || parts.back() == "/") return std::nullopt;
    // ".." counts as an ordinary piece and is not resolved, so the parent of "a/.." is "a".
    return join_components(parts, parts.size() - 1);
}

std::optional<std::string> file_name(std::string_view path) {
    auto parts = path_components(path);
    if (parts.empty()) return std::nullopt;
    std::string_view last = parts.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

std::string join_path(std::string_view base, std::string_view relative) {
    std::string out(base);
    // An empty base gets no separator, which would turn a relative path into an absolute one.
    if (!out.empty() && out.back() != '/') out += '/';
    out += relative;
    return out;
}

bool lies_below(std::string_view path, std::string_view ancestor) {
    // The size test keeps the index in range and asks for a byte after the separator, so "a/" is
    // not below "a".
    return path.size() > ancestor.size() + 1 && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

std::optional<std::vector<std::string_view>> components_below(std::string_view root, std::string_view path) {
    auto root_parts = path_components(root);
    auto parts = path_components(path);
    if (root_parts.size() > parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (root_parts[i] != parts[i]) return std::nullopt;
    }
    // Equal paths give an empty list, not none. The views point into `path`, which must outlive
    // them.
    return std::vector<std::string_view>(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end());
}

std::string unrecordable_name_message(std::string_view path) {
    return text::escaped_for_terminal(path) +
           " has a name that is not UTF-8, which this program cannot record; rename it or move it elsewhere, then run "
           "this again";
}

}  // namespace vss::core
