#include "core/software/prefix_versions.hpp"

#include <algorithm>
#include <filesystem>

#include "core/fs/path.hpp"
#include "core/fs/regular_file.hpp"
#include "core/json/utf8.hpp"
#include "core/software/exposure_observation.hpp"
#include "core/software/kept_paths.hpp"
#include "core/software/prefix_access.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

bool listed(const std::vector<std::string>& versions, std::string_view name) {
    return std::binary_search(versions.begin(), versions.end(), name);
}

bool is_version_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+' || c == '_' || c == '~';
}

// The version trees and the kept names, from one listing of the prefix.
void list_entries(const std::string& prefix, std::string_view command, PrefixVersions& view) {
    auto names = sys::list_directory(prefix);
    if (!names) return;
    for (const std::string& name : *names) {
        if (!json::is_valid_utf8(name)) {
            view.unrecordable.push_back(name);
            continue;
        }
        if (is_kept_name_of(name, command)) view.kept.push_back(name);
        if (!is_version_form(name)) continue;
        auto st = sys::stat(join_path(prefix, name));
        if (st && S_ISDIR(st->st_mode)) view.versions.push_back(name);
    }
    std::sort(view.versions.begin(), view.versions.end());
    std::sort(view.kept.begin(), view.kept.end());
}

// The names in bin/ that no record can hold; bin/ is opened beneath the prefix without
// following a link, as the prefix's walk reaches it.
void list_unrecordable_in_bin(const std::string& prefix, PrefixVersions& view) {
    auto root = open_prefix_directory(prefix);
    if (!root) return;
    auto bin = open_child_directory(root->get(), "bin");
    if (!bin || !*bin) return;
    auto names = sys::list_directory((*bin)->get(), join_path(prefix, "bin"));
    if (!names) return;
    for (const std::string& name : *names) {
        if (!json::is_valid_utf8(name)) view.unrecordable.push_back("bin/" + name);
    }
}

// The companion file's text, reached down from the prefix without following a link at any
// name (a link there is not read, so it cannot name a version from outside the prefix) and
// bounded as a version file is; none when it cannot be read so.
std::optional<std::string> version_file_text(const std::string& prefix, std::string_view command) {
    auto root = open_prefix_directory(prefix);
    if (!root) return std::nullopt;
    auto bin = open_child_directory(root->get(), "bin");
    if (!bin || !*bin) return std::nullopt;
    const std::string name = exposure_file_names(command)[1];
    auto opened = open_entry_at((*bin)->get(), name, name);
    if (!opened || !opened->regular()) return std::nullopt;
    auto text = read_opened_entry(*opened, name, EXPOSURE_SLOT_BOUNDS[1]);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The version the companion file names, when the exposed command exists.
std::optional<std::string> recorded_version(const std::string& prefix, const std::string& bin,
                                            std::string_view command, const std::vector<std::string>& versions) {
    if (!sys::stat(join_path(bin, command))) return std::nullopt;
    std::optional<std::string> text = version_file_text(prefix, command);
    if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
    std::string_view trimmed = json::trim_white_space(*text);
    if (!listed(versions, trimmed)) return std::nullopt;
    return std::string(trimmed);
}

// The version tree the exposed command resolves into.
std::optional<std::string> resolved_version(const std::string& prefix, const std::string& bin,
                                            std::string_view command, const std::vector<std::string>& versions) {
    auto exposed = sys::realpath(join_path(bin, command));
    auto root = sys::realpath(prefix);
    if (!exposed || !root) return std::nullopt;
    auto below = components_below(*root, *exposed);
    if (!below || below->empty()) return std::nullopt;
    std::string_view first = below->front();
    if (first == "." || first == ".." || !json::is_valid_utf8(first) || !listed(versions, first)) return std::nullopt;
    return std::string(first);
}

// The command's link when it leads out of the prefix: by its text, and, where that names a
// path outside, by where it resolves (another spelling of a path inside is inside).
std::optional<PrefixVersions::OutsideLink> outside_link(const std::string& prefix, const std::string& bin,
                                                        std::string_view command,
                                                        const std::vector<std::string>& versions) {
    const std::string path = join_path(bin, command);
    auto st = sys::lstat(path);
    if (!st || !S_ISLNK(st->st_mode)) return std::nullopt;
    auto target = sys::readlink(path);
    if (!target) return std::nullopt;
    const std::filesystem::path led = target->starts_with('/') ? std::filesystem::path(*target)
                                                               : std::filesystem::path(bin) / *target;
    const std::string normal = led.lexically_normal().string();
    if (auto below = components_below(normalized_path(prefix), normal); below && !below->empty()) return std::nullopt;
    auto resolved = sys::realpath(path);
    auto root = sys::realpath(prefix);
    if (resolved && root) {
        if (auto below = components_below(*root, *resolved); below && !below->empty()) return std::nullopt;
    }
    PrefixVersions::OutsideLink outside{*target, std::nullopt};
    if (std::optional<std::string> text = version_file_text(prefix, command); text && json::is_valid_utf8(*text)) {
        const std::string named(json::trim_white_space(*text));
        if (listed(versions, named)) outside.version = named;
    }
    if (!outside.version) {
        const std::filesystem::path above = led.lexically_normal().parent_path().filename();
        if (listed(versions, above.string())) outside.version = above.string();
    }
    return outside;
}

}  // namespace

bool is_version_form(std::string_view name) {
    return !name.empty() && name.front() >= '0' && name.front() <= '9' && std::all_of(name.begin(), name.end(), is_version_char);
}

PrefixVersions list_prefix_versions(const std::string& prefix, std::string_view command) {
    PrefixVersions view;
    list_entries(prefix, command, view);
    list_unrecordable_in_bin(prefix, view);
    std::sort(view.unrecordable.begin(), view.unrecordable.end());
    if (view.versions.empty()) return view;
    const std::string bin = join_path(prefix, "bin");
    view.outside = outside_link(prefix, bin, command, view.versions);
    if (view.outside) return view;
    view.exposed = recorded_version(prefix, bin, command, view.versions);
    if (!view.exposed) view.exposed = resolved_version(prefix, bin, command, view.versions);
    return view;
}

}  // namespace vss::core::software
