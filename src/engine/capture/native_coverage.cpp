/*
 * Works out which top-level names of a target belong to a scope, snapshots them, and lists the
 * files below them. The snapshot and the walk both start from scope_surface_roots, but only the
 * snapshot adds the scope's extra names and passes on exclusions; the walk applies neither. The
 * names come from the harness descriptor on each call, and nothing is kept between calls.
 */
#include "engine/capture/native_coverage.hpp"

#include <algorithm>
#include <utility>

#include "core/error/system_failure.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/sys.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorKind;

std::unexpected<core::ProviderError> unreadable(const std::string& path, const core::sys::SysError& err) {
    return std::unexpected(core::system_failure(ProviderErrorKind::state_unavailable, "cannot read " + path, err));
}

}  // namespace

// Without a scope no row can match, so the loop falls through to the managed names, as it does for
// a scope that has no row.
std::vector<std::string> scope_surface_roots(std::optional<core::TargetScope> scope) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    for (const core::ScopedProfileRow& row : d.scoped_profiles) {
        if (scope && row.scope == *scope) return {row.roots.begin(), row.roots.end()};
    }
    return {d.managed_names.begin(), d.managed_names.end()};
}

NativeCoverageLists native_coverage_lists(std::optional<core::TargetScope> scope) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    NativeCoverageLists lists;
    lists.roots = scope_surface_roots(scope);
    lists.excluded.emplace_back(d.state_dir_name);
    // A scope with a capture list takes that list's exclusions in place of the runtime names, not
    // on top of them.
    if (const core::ScopeCaptureList* row = d.capture_list(scope)) {
        lists.roots.insert(lists.roots.end(), row->extra_capture_names.begin(), row->extra_capture_names.end());
        lists.excluded.insert(lists.excluded.end(), row->excluded_names.begin(), row->excluded_names.end());
    } else {
        lists.excluded.insert(lists.excluded.end(), d.runtime_names.begin(), d.runtime_names.end());
    }
    // std::unique drops only neighbouring repeats, so the sort must come first: b, a, a becomes a,
    // b. The excluded names stay unsorted, which keeps the state directory at their head.
    std::sort(lists.roots.begin(), lists.roots.end());
    lists.roots.erase(std::unique(lists.roots.begin(), lists.roots.end()), lists.roots.end());
    return lists;
}

core::WireResult<CapturedCoverage> capture_native_coverage(const std::string& target,
                                                           std::optional<core::TargetScope> scope) {
    NativeCoverageLists lists = native_coverage_lists(scope);
    VSS_TRY(core::NativeSnapshot snapshot, core::to_wire(core::capture_native_snapshot(target, lists.roots, lists.excluded)));
    return CapturedCoverage{target, std::move(snapshot)};
}

core::Result<std::vector<std::string>> walk_native_surface(const std::string& target,
                                                           std::optional<core::TargetScope> scope) {
    std::vector<std::string> listed;
    for (const std::string& root : scope_surface_roots(scope)) {
        const std::string root_path = core::join_path(target, root);
        auto st = core::sys::lstat(root_path);
        if (!st) {
            // An absent root adds nothing, whereas an entry below a root that vanishes between
            // listing and stat fails the whole walk.
            if (st.error().not_found()) continue;
            return unreadable(root_path, st.error());
        }
        if (!S_ISDIR(st->st_mode)) {
            listed.push_back(root);
            continue;
        }
        // Pairs of the path to open and the path to report. They differ once a name holds invalid
        // UTF-8: the raw name goes to the file system, the replaced text only into the result.
        std::vector<std::pair<std::string, std::string>> stack{{root_path, root}};
        while (!stack.empty()) {
            auto [directory, relative] = std::move(stack.back());
            stack.pop_back();
            // O_NOFOLLOW makes this fail if a link has taken the directory's place since it was
            // examined.
            auto dir = core::sys::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (!dir) return unreadable(directory, dir.error());
            auto names = core::sys::list_directory(dir->get(), directory);
            if (!names) {
                return std::unexpected(core::system_failure(ProviderErrorKind::state_unavailable, "cannot read an entry of " + directory, names.error()));
            }
            for (const std::string& name : *names) {
                const std::string text = core::json::lossy_utf8(name);
                if (core::is_staging_file_name(text)) continue;
                const std::string child = core::join_path(directory, name);
                const std::string child_relative = relative + "/" + text;
                auto child_st = core::sys::fstatat(dir->get(), name, AT_SYMLINK_NOFOLLOW, child);
                if (!child_st) return unreadable(child, child_st.error());
                if (S_ISDIR(child_st->st_mode)) {
                    // Directories are queued but not listed, so an empty one leaves no trace in
                    // the result.
                    stack.emplace_back(child, child_relative);
                } else {
                    listed.push_back(child_relative);
                }
            }
        }
    }
    std::sort(listed.begin(), listed.end());
    return listed;
}

}  // namespace vss::engine
