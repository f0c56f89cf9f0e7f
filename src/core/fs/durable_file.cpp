#include "core/fs/durable_file.hpp"

#include "core/digest/sha256.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/kept_attributes.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/file_attributes.hpp"

namespace vss::core {

namespace {

constexpr std::string_view STAGING_SUFFIX = ".staging";
// The longest name any file system this program writes on takes (NAME_MAX on Linux).
constexpr std::size_t STAGING_NAME_LIMIT = 255;
constexpr std::size_t SHORT_STAGING_DIGEST_CHARS = 40;

}  // namespace

std::string staging_file_name(std::string_view name) {
    std::string out = ".";
    if (name.size() + 1 + STAGING_SUFFIX.size() <= STAGING_NAME_LIMIT) {
        out += name;
    } else {
        // The usual form would outgrow what a file system takes for one name: a digest of
        // the name keeps it short, unique to the name, and of the form observation skips.
        out += sha256_digest_text(name).substr(std::string_view("sha256:").size(), SHORT_STAGING_DIGEST_CHARS);
    }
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

namespace {

// What stands at the destination: the permission bits a staged file takes where the caller
// gives none (a link followed, as ever), and what a regular file there keeps.
struct Replaced {
    std::optional<mode_t> bits;
    std::optional<KeptAttributes> kept;
};

Result<Replaced> look_at_destination(int dirfd, const std::string& name, const std::string& destination) {
    Replaced replaced;
    // A status that cannot be read is a destination that gives nothing (most often there
    // is none); the rename answers for anything else.
    auto st = sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, destination);
    if (!st) return replaced;
    if (S_ISLNK(st->st_mode)) {
        if (auto followed = sys::fstatat(dirfd, name, 0, destination)) replaced.bits = followed->st_mode & 07777;
        return replaced;
    }
    replaced.bits = st->st_mode & 07777;
    if (!S_ISREG(st->st_mode)) return replaced;
    auto kept = read_kept_attributes(dirfd, name, *st, destination);
    if (!kept) {
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable,
                                              "cannot keep the owner and attributes of " + destination, kept.error()));
    }
    replaced.kept = std::move(*kept);
    return replaced;
}

mode_t creation_mask_of(std::optional<mode_t>* cache) {
    if (cache == nullptr) return sys::file_creation_mask();
    if (!*cache) *cache = sys::file_creation_mask();
    return **cache;
}

mode_t staged_bits(const FileMode& mode, const Replaced& replaced, std::optional<mode_t>* creation_mask) {
    switch (mode.rule) {
        case FileMode::Rule::exact: return mode.bits & 07777;
        case FileMode::Rule::wanted:
            if (replaced.bits) return mode.bits & 07777;
            return new_file_mode(mode.bits, creation_mask_of(creation_mask));
        case FileMode::Rule::kept: break;
    }
    if (replaced.bits) return *replaced.bits;
    return new_file_mode(0666, creation_mask_of(creation_mask));
}

}  // namespace

Result<sys::UniqueFd> stage_file_at(int dirfd, const std::string& directory, const std::string& name,
                                    std::string_view content, FileMode mode, const StageOptions& options) {
    const std::string staging = staging_file_name(name);
    const std::string staging_path = join_path(directory, staging);
    const std::string destination = join_path(directory, name);
    // Best effort: a failure here is reported by the step that follows, not by this.
    auto discard = [&] { (void)sys::unlinkat(dirfd, staging, 0, staging_path); };
    auto refuse = [&](std::string message, const sys::SysError& err) {
        discard();
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
    };
    auto refuse_keeping = [&](const sys::SysError& err) {
        discard();
        return std::unexpected(system_failure(ProviderErrorKind::state_unavailable,
                                              "cannot keep the owner and attributes of " + destination, err));
    };

    Replaced replaced;
    if (!options.fresh_directory) {
        VSS_TRY(replaced, look_at_destination(dirfd, name, destination));
    }
    const mode_t bits = staged_bits(mode, replaced, options.creation_mask);

    // Whatever a run stopped part way left at the staging name is taken away first; the
    // name is looked at by the exclusive open itself, so that a clean directory costs no
    // removal. Owner-only from the start: whoever opens a file keeps what that open
    // allowed, so nobody but its owner may open it before it is what it is to become.
    constexpr int CREATE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    auto fd = sys::openat(dirfd, staging, CREATE, 0600, staging_path);
    if (!fd && fd.error().err == EEXIST) {
        discard();
        fd = sys::openat(dirfd, staging, CREATE, 0600, staging_path);
    }
    if (!fd) return refuse("cannot stage " + staging_path, fd.error());
    if (replaced.kept) {
        if (auto owner = give_kept_owner(fd->get(), *replaced.kept, staging_path); !owner) {
            return refuse_keeping(owner.error());
        }
    }
    if (auto w = sys::write_all(fd->get(), content, staging_path); !w) {
        return refuse("cannot stage " + staging_path, w.error());
    }
    if (replaced.kept) {
        if (auto kept = give_kept_attributes(fd->get(), *replaced.kept, bits, staging_path); !kept) {
            return refuse_keeping(kept.error());
        }
    }
    // The mode is set before any flush so that it is durable together with the content.
    if (auto m = sys::fchmod(fd->get(), bits, staging_path); !m) {
        if (mode.rule == FileMode::Rule::kept && replaced.bits) {
            return refuse("cannot preserve the mode of " + destination, m.error());
        }
        return refuse("cannot stage " + staging_path, m.error());
    }
    return std::move(*fd);
}

Result<void> replace_file_durably_at(int dirfd, const std::string& directory, const std::string& name,
                                     std::string_view content, FileMode mode) {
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
