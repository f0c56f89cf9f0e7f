#include "core/fs/durable_file.hpp"

#include "core/error/system_failure.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"

namespace vss::core {

namespace {

constexpr std::string_view STAGING_SUFFIX = ".staging";

}  // namespace

std::string staging_file_name(std::string_view name) {
    std::string out = ".";
    out += name;
    out += STAGING_SUFFIX;
    return out;
}

bool is_staging_file_name(std::string_view name) {
    return name.size() >= 10 && name.starts_with('.') && name.ends_with(STAGING_SUFFIX) && json::is_valid_utf8(name);
}

Result<void> replace_file_durably(const std::string& destination, std::string_view content) {
    auto parent = parent_path(destination);
    if (!parent) return fail(ProviderErrorKind::state_unavailable, destination + " has no parent directory");
    auto name = file_name(destination);
    if (!name || !json::is_valid_utf8(*name)) {
        return fail(ProviderErrorKind::state_unavailable, destination + " has no usable file name");
    }
    if (auto made = create_directories(*parent); !made) {
        return std::unexpected(
            system_failure(ProviderErrorKind::state_unavailable, "cannot create " + *parent, made.error()));
    }
    auto dir = sys::open(parent->empty() ? "." : *parent, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable,
                                              "cannot stage " + join_path(*parent, staging_file_name(*name)), dir.error()));
    }
    return replace_file_durably_at(dir->get(), *parent, *name, content);
}

Result<sys::UniqueFd> stage_file_at(int dirfd, const std::string& directory, const std::string& name,
                                    std::string_view content, std::optional<mode_t> mode) {
    const std::string staging = staging_file_name(name);
    const std::string staging_path = join_path(directory, staging);
    // Best effort: a failure here is reported by the step that follows, not by this.
    auto discard = [&] { (void)sys::unlinkat(dirfd, staging, 0, staging_path); };
    auto refuse = [&](std::string message, const sys::SysError& err) {
        discard();
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
    };

    // Whatever a run stopped part way left at the staging name is taken away first; the
    // name is looked at by the exclusive open itself, so that a clean directory costs no
    // removal.
    constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    auto fd = sys::openat(dirfd, staging, CREATE, 0666, staging_path);
    if (!fd && fd.error().err == EEXIST) {
        discard();
        fd = sys::openat(dirfd, staging, CREATE, 0666, staging_path);
    }
    if (!fd) return refuse("cannot stage " + staging_path, fd.error());
    if (auto w = sys::write_all(fd->get(), content, staging_path); !w) {
        return refuse("cannot stage " + staging_path, w.error());
    }
    // The mode is set before any flush so that it is durable together with the content.
    if (mode) {
        if (auto m = sys::fchmod(fd->get(), *mode & 07777, staging_path); !m) {
            return refuse("cannot stage " + staging_path, m.error());
        }
    } else if (auto old = sys::fstatat(dirfd, name, 0, join_path(directory, name))) {
        if (auto m = sys::fchmod(fd->get(), old->st_mode & 07777, staging_path); !m) {
            return refuse("cannot preserve the mode of " + join_path(directory, name), m.error());
        }
    }
    return std::move(*fd);
}

Result<void> replace_file_durably_at(int dirfd, const std::string& directory, const std::string& name,
                                     std::string_view content, std::optional<mode_t> mode) {
    const std::string staging = staging_file_name(name);
    const std::string staging_path = join_path(directory, staging);
    const std::string destination = join_path(directory, name);
    VSS_TRY(sys::UniqueFd fd, stage_file_at(dirfd, directory, name, content, mode));
    auto refuse = [&](std::string message, const sys::SysError& err) {
        (void)sys::unlinkat(dirfd, staging, 0, staging_path);
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
    };
    if (auto s = sys::fsync(fd.get(), staging_path); !s) return refuse("cannot stage " + staging_path, s.error());
    fd.reset();
    if (auto r = sys::renameat(dirfd, staging, dirfd, name, destination); !r) {
        return refuse("cannot promote " + staging_path + " to " + destination, r.error());
    }
    (void)sys::fsync(dirfd, directory);
    return {};
}

void sync_directory(const std::string& path) {
    auto dir = sys::open(path, O_RDONLY | O_DIRECTORY);
    if (dir) (void)sys::fsync(dir->get(), path);
}

sys::SysResult<void> remove_file_and_sync(const std::string& path) {
    VSS_TRY_VOID(sys::unlink(path));
    if (auto parent = parent_path(path); parent && !parent->empty()) sync_directory(*parent);
    return {};
}

sys::SysResult<void> remove_file_if_present(const std::string& path) {
    auto removed = remove_file_and_sync(path);
    if (!removed && removed.error().not_found()) return {};
    return removed;
}

}  // namespace vss::core
