#include "engine/capture/capture_paths.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/fs/payload_tree.hpp"
#include "core/fs/status_beneath.hpp"
#include "core/json/utf8.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/sys.hpp"
#include "engine/capture/native_coverage.hpp"
#include "engine/capture/payload_capture.hpp"
#include "engine/region/instruction_region.hpp"

namespace vss::engine {

namespace {

// Collects the links at, below, or on the way to one capture path, and the special files
// at or below it.
// `directories` holds the ancestors already found to be directories, which paths sharing
// them need not look at again.
core::Result<void> collect_links_of(core::StatusBeneath& status, const std::string& target,
                                    const std::string& relative, std::vector<std::string>& links,
                                    std::vector<std::string>& specials, std::set<std::string>& directories) {
    const std::vector<std::string_view> pieces = core::path_components(relative);
    std::string path = target;
    std::string so_far;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        path = core::join_path(path, pieces[i]);
        so_far = so_far.empty() ? std::string(pieces[i]) : so_far + "/" + std::string(pieces[i]);
        if (directories.contains(so_far)) continue;
        auto st = status.lstat(so_far);
        if (!st) {
            if (st.error().absent()) return {};
            return std::unexpected(
                core::system_failure(core::ProviderErrorKind::state_unavailable, "cannot stat " + path, st.error()));
        }
        if (S_ISLNK(st->st_mode)) {
            links.push_back(so_far);
            return {};
        }
        if (!S_ISDIR(st->st_mode)) return {};  // nothing stands beneath a file
        directories.insert(so_far);
    }
    return core::collect_symbolic_links_from(status.lstat(relative), core::join_path(target, relative), relative, links,
                                             &specials);
}

core::WireResult<void> refuse_found(std::vector<std::string> links, std::vector<std::string> specials);

// Paths sharing a directory from which on it is listed once rather than each name looked up.
constexpr std::size_t LISTED_DIRECTORY = 8;

// Whether the measurement saw exactly what a walk of `paths` would: the same paths, none
// of them equal to, below or above a path it leaves out, and no staging name below them
// that the walk would have to look into.
// The paths sorted and without repeats, as views: the lists compared hold thousands of
// recorded paths, most often sorted already.
std::vector<std::string_view> sorted_unique(const std::vector<std::string>& paths) {
    std::vector<std::string_view> out(paths.begin(), paths.end());
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool measurement_covers(const std::vector<std::string>& paths, const TargetMeasurement& measured) {
    if (measured.observed.irregular_staging) return false;
    const std::vector<std::string_view> wanted = sorted_unique(paths);
    if (wanted != sorted_unique(measured.roots)) return false;
    std::vector<std::string> left_out = measured_target_exclusions();
    left_out.emplace_back(core::harness_descriptor().state_dir_name);
    for (const std::string_view path : wanted) {
        for (const std::string& out : left_out) {
            if (path == out || core::lies_below(path, out) || core::lies_below(out, path)) return false;
        }
    }
    return true;
}

std::string sorted_list(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::string joined;
    for (const std::string& path : paths) joined += (joined.empty() ? "" : ", ") + path;
    return joined;
}

// An open of a directory, made without following a link, that found nothing there, a
// link, or something other than a directory.
bool names_no_directory(const core::sys::SysError& err) {
    return err.absent() || err.err == ELOOP;
}

std::unexpected<core::WireRefusal> unstatable(const std::string& path, const core::sys::SysError& err) {
    return std::unexpected(core::refusal_from_provider_error(
        core::system_failure(core::ProviderErrorKind::state_unavailable, "cannot stat " + path, err)));
}

// Whether something stands at the path (a link counts). Only "does not exist", or a
// file where a directory on the way should be, says nothing is there: a path that
// cannot be looked at fails rather than being left out of the slot.
core::WireResult<bool> exists_in(const std::string& target, const std::string& relative) {
    const std::string path = core::join_path(target, relative);
    auto st = core::sys::lstat(path);
    if (st) return true;
    if (st.error().absent()) return false;
    return unstatable(path, st.error());
}

// The owned paths, then each extra path not yet listed that exists in the target, sorted.
core::WireResult<std::vector<std::string>> with_existing(const std::string& target, std::vector<std::string> paths,
                                                         const std::vector<std::string>& extra) {
    for (const std::string& relative : extra) {
        if (std::find(paths.begin(), paths.end(), relative) != paths.end()) continue;
        VSS_TRY(bool present, exists_in(target, relative));
        if (present) paths.push_back(relative);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The names of the top-level entries of a tree; none when it does not exist.
core::WireResult<std::vector<std::string>> top_level_names(const std::string& tree) {
    auto unlistable = [&](const core::sys::SysError& err) {
        return std::unexpected(core::refusal_from_provider_error(
            core::system_failure(core::ProviderErrorKind::state_unavailable, "cannot list " + tree, err)));
    };
    auto dir = core::sys::open(tree, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        if (dir.error().not_found()) return std::vector<std::string>{};
        return unlistable(dir.error());
    }
    auto names = core::sys::list_directory(dir->get(), tree);
    if (!names) return unlistable(names.error());
    std::erase_if(*names, [](const std::string& name) { return !core::json::is_valid_utf8(name); });
    return std::move(*names);
}

// The native surface when the target has no provider state; nothing when it has one.
core::WireResult<std::vector<std::string>> surface_without_state(const std::string& target,
                                                                 std::optional<core::TargetScope> scope) {
    VSS_TRY(core::ProviderStateLoad load, core::to_wire(core::read_provider_state(
                                              target, core::harness_descriptor().provider_state_file_name)));
    if (!load.is_absent()) return std::vector<std::string>{};
    return core::to_wire(walk_native_surface(target, scope));
}

}  // namespace

core::WireResult<std::vector<std::string>> list_owned_paths(const std::string& target,
                                                            std::optional<core::TargetScope> scope,
                                                            const std::vector<std::string>& recorded,
                                                            protocol::OperationKind operation) {
    if (!recorded.empty() || operation != protocol::OperationKind::backup) return recorded;
    return surface_without_state(target, scope);
}

core::WireResult<std::vector<std::string>> list_capture_paths(const std::string& target,
                                                              std::optional<core::TargetScope> scope,
                                                              const std::vector<std::string>& owned,
                                                              ApplyAction action, const CaptureActionData& data) {
    switch (action) {
        case ApplyAction::backup:
            if (!owned.empty()) return owned;
            return surface_without_state(target, scope);
        case ApplyAction::reset: {
            const auto& managed = core::harness_descriptor().managed_names;
            return std::vector<std::string>(managed.begin(), managed.end());
        }
        case ApplyAction::restore:
        case ApplyAction::tree_copy: {
            if (!data.tree) return owned;
            VSS_TRY(std::vector<std::string> names, top_level_names(*data.tree));
            return with_existing(target, owned, names);
        }
        case ApplyAction::remove_keeping_final_bytes:
        case ApplyAction::install_or_replace:
        case ApplyAction::adopt: return with_existing(target, owned, data.file_paths);
        case ApplyAction::patch_instruction_region:
        case ApplyAction::detach_instruction_region: {
            std::vector<std::string> paths = owned;
            if (std::find(paths.begin(), paths.end(), INSTRUCTION_PATH) == paths.end()) {
                paths.emplace_back(INSTRUCTION_PATH);
            }
            return paths;
        }
        case ApplyAction::remove_leaving_no_bytes: break;
    }
    return owned;
}

core::WireResult<std::vector<std::string>> with_staging_names(const std::string& target,
                                                              std::vector<std::string> paths,
                                                              const std::vector<std::string>& written) {
    // Each path looked at once, though most are both captured and written; sorted, so
    // that the paths of one directory come together.
    std::vector<std::string_view> looked_at(paths.begin(), paths.end());
    looked_at.insert(looked_at.end(), written.begin(), written.end());
    std::sort(looked_at.begin(), looked_at.end());
    looked_at.erase(std::unique(looked_at.begin(), looked_at.end()), looked_at.end());
    const auto directory_of = [](std::string_view relative) {
        const std::size_t slash = relative.rfind('/');
        return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    };

    std::vector<std::string> staging;
    // The directory of the last path looked at stays open, so that the files of one
    // directory cost one walk from the target down; a directory many of them share is
    // listed once rather than asked about each staging name.
    std::optional<std::string> open_relative;
    std::optional<core::sys::UniqueFd> open_dir;
    std::optional<std::vector<std::string>> listed_staging;  // sorted
    for (std::size_t i = 0; i < looked_at.size(); ++i) {
        const std::string relative(looked_at[i]);
        auto name = core::file_name(relative);
        if (!name || core::is_staging_file_name(*name)) continue;
        const std::string dir(directory_of(relative));
        const std::string dir_path = dir.empty() ? target : core::join_path(target, dir);
        if (open_relative != dir) {
            open_relative = dir;
            open_dir.reset();
            listed_staging.reset();
            auto fd = core::sys::open(dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (fd) {
                open_dir = std::move(*fd);
            } else if (!names_no_directory(fd.error())) {
                open_relative.reset();
                return unstatable(dir_path, fd.error());
            }
            std::size_t sharing = 1;
            while (i + sharing < looked_at.size() && directory_of(looked_at[i + sharing]) == dir) ++sharing;
            if (open_dir && sharing >= LISTED_DIRECTORY) {
                // A listing that fails leaves each name to its own status, and its answer.
                if (auto entries = core::sys::list_directory_entries(open_dir->get(), dir_path)) {
                    listed_staging.emplace();
                    for (core::sys::DirectoryEntry& e : *entries) {
                        if (core::is_staging_file_name(e.name)) listed_staging->push_back(std::move(e.name));
                    }
                    std::sort(listed_staging->begin(), listed_staging->end());
                }
            }
        }
        // No directory there (or a link in its place): nothing stands beside the path.
        if (!open_dir) continue;
        const std::string staging_name = core::staging_file_name(*name);
        const std::string shown_relative = dir.empty() ? staging_name : core::join_path(dir, staging_name);
        if (listed_staging) {
            if (std::binary_search(listed_staging->begin(), listed_staging->end(), staging_name)) {
                staging.push_back(shown_relative);
            }
            continue;
        }
        auto st = core::sys::fstatat(open_dir->get(), staging_name, AT_SYMLINK_NOFOLLOW,
                                     core::join_path(dir_path, staging_name));
        if (st) {
            staging.push_back(shown_relative);
        } else if (!st.error().not_found()) {
            return unstatable(core::join_path(dir_path, staging_name), st.error());
        }
    }
    paths.insert(paths.end(), staging.begin(), staging.end());
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

core::WireResult<void> refuse_linked_capture_paths(const std::string& target, const std::vector<std::string>& paths) {
    std::vector<std::string> links;
    std::vector<std::string> specials;
    std::set<std::string> directories;
    core::StatusBeneath status(target);
    for (const std::string& relative : paths) {
        VSS_TRY_VOID(core::to_wire(collect_links_of(status, target, relative, links, specials, directories)));
    }
    return refuse_found(std::move(links), std::move(specials));
}

core::WireResult<void> refuse_linked_capture_paths(const std::string& target, const std::vector<std::string>& paths,
                                                   const TargetMeasurement& measured) {
    if (!measurement_covers(paths, measured)) return refuse_linked_capture_paths(target, paths);
    // A link on the way to a measured path fails the measurement itself, so only what
    // lies at or below the paths is left to look at.
    std::vector<std::string> links;
    std::vector<std::string> specials;
    for (const core::TreeEntry& entry : measured.observed.entries) {
        if (entry.kind == "link") {
            links.push_back(entry.path);
        } else if (entry.detail.starts_with("special:")) {
            specials.push_back(entry.path);
        }
    }
    return refuse_found(std::move(links), std::move(specials));
}

namespace {

core::WireResult<void> refuse_found(std::vector<std::string> links, std::vector<std::string> specials) {
    if (!links.empty()) {
        return core::refuse(core::ProviderErrorCode::unsupported_native_surface,
                            "a backup captures content, and these owned paths are links rather than content: " +
                                sorted_list(std::move(links)) +
                                ". Nothing has been changed. Replace them with what they point at, or move them out "
                                "of the namespaces this provider owns.");
    }
    // The capture leaves runtime entries of the harness out, so what is special there is
    // never copied and refuses nothing.
    std::erase_if(specials, [](const std::string& relative) { return is_runtime_path(relative); });
    if (!specials.empty()) {
        return core::refuse(core::ProviderErrorCode::special_file_not_allowed,
                            "a backup captures content, and these owned paths are special files rather than "
                            "content: " + sorted_list(std::move(specials)) +
                                ". Nothing has been changed. Move them out of the namespaces this provider owns.");
    }
    return {};
}

}  // namespace

}  // namespace vss::engine
