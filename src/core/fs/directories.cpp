/*
 * Makes directories by trying mkdir first and turning to the parent only when an ancestor is
 * missing, so ancestors appear from the top down. The durable variant also flushes the parent
 * after each directory it makes.
 */
#include "core/fs/directories.hpp"

#include "core/fs/path.hpp"
#include "core/sys/hand_over.hpp"

namespace vss::core {

namespace {

bool is_directory(const std::string& path) {
    // Follows links, so a link to a directory counts as one.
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
    // Another process may have made the directory between the two attempts; that counts as done.
    if (!made && is_directory(path)) return {};
    return made;
}

sys::SysResult<void> create_directories_durably(const std::string& path, mode_t mode) {
    if (path.empty()) return {};
    auto made = sys::mkdir(path, mode);
    if (!made && made.error().not_found()) {
        auto parent = parent_path(path);
        if (!parent) return made;
        VSS_TRY_VOID(create_directories_durably(*parent, mode));
        made = sys::mkdir(path, mode);
    }
    if (!made) {
        // This call added no name, so there is nothing to flush.
        if (is_directory(path)) return {};
        return made;
    }
    const std::optional<std::string> named = parent_path(path);
    // A bare name such as "logs" lies in the working directory, so "." is flushed.
    const std::string parent = named && !named->empty() ? *named : std::string(".");
    VSS_TRY(sys::UniqueFd dir, sys::open(parent, O_RDONLY | O_DIRECTORY));
    return sys::fsync(dir.get(), parent);
}

sys::SysResult<void> hand_over_own_directory(int fd, std::string_view shown) { return sys::hand_over_found(fd, shown); }

std::unexpected<ProviderError> not_a_plain_directory(ProviderErrorKind kind, const std::string& path) {
    return fail(kind, path + " exists but is not a plain directory");
}

}  // namespace vss::core
