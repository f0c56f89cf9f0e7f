#include "engine/capture/capture_paths.hpp"

#include <algorithm>

#include "core/fs/path.hpp"
#include "core/fs/payload_tree.hpp"
#include "core/sys/sys.hpp"

namespace vss::engine {

namespace {

// Collects the links at, below, or on the way to one capture path.
core::Result<void> collect_links_of(const std::string& target, const std::string& relative,
                                    std::vector<std::string>& links) {
    const std::vector<std::string_view> pieces = core::path_components(relative);
    std::string path = target;
    std::string so_far;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        path = core::join_path(path, pieces[i]);
        so_far = so_far.empty() ? std::string(pieces[i]) : so_far + "/" + std::string(pieces[i]);
        auto st = core::sys::lstat(path);
        if (!st) {
            if (st.error().not_found()) return {};
            return core::fail(core::ProviderErrorKind::state_unavailable, "cannot stat " + path, st.error().text());
        }
        if (S_ISLNK(st->st_mode)) {
            links.push_back(so_far);
            return {};
        }
    }
    return core::collect_symbolic_links(core::join_path(target, relative), relative, links);
}

}  // namespace

core::WireResult<void> refuse_linked_capture_paths(const std::string& target, const std::vector<std::string>& paths) {
    std::vector<std::string> links;
    for (const std::string& relative : paths) VSS_TRY_VOID(core::to_wire(collect_links_of(target, relative, links)));
    if (links.empty()) return {};
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end()), links.end());
    std::string joined;
    for (const std::string& link : links) joined += (joined.empty() ? "" : ", ") + link;
    return core::refuse(core::ProviderErrorCode::unsupported_native_surface,
                        "a backup captures content, and these owned paths are links rather than content: " + joined +
                            ". Nothing has been changed. Replace them with what they point at, or move them out of "
                            "the namespaces this provider owns.");
}

}  // namespace vss::engine
