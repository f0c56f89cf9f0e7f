#include "core/fs/directories.hpp"

#include "core/fs/path.hpp"

namespace vss::core {

namespace {

bool is_directory(const std::string& path) {
    auto st = sys::stat(path);
    return st && S_ISDIR(st->st_mode);
}

}  // namespace

sys::SysResult<void> create_directories(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    auto made = sys::mkdir(path, mode);
    if (made) return {};
    if (!made.error().not_found()) {
        if (is_directory(path)) return {};
        return made;
    }
    auto parent = parent_path(path);
    if (!parent) return made;
    VSS_TRY_VOID(create_directories(*parent, mode));
    made = sys::mkdir(path, mode);
    if (!made && is_directory(path)) return {};
    return made;
}

}  // namespace vss::core
