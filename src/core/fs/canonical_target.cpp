#include "core/fs/canonical_target.hpp"

#include "core/fs/directories.hpp"
#include "core/fs/path.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

// The text made absolute without consulting the file system: repeated separators and
// "." pieces dropped, ".." pieces and a trailing separator kept. The text is absolute.
std::string lexically_absolute(std::string_view text) {
    std::string out = normalized_path(text);
    if (text.size() > 1 && text.back() == '/' && out.back() != '/') out += '/';
    return out;
}

}  // namespace

std::string CanonicalTarget::state_dir() const { return join_path(path, state_dir_name); }

Result<CanonicalTarget> canonicalize_target(std::string_view text, std::string_view state_dir_name) {
    const std::string given(text);
    if (given.empty() || given[0] != '/') {
        return fail(ProviderErrorKind::invalid_target, "target must be absolute, got " + given);
    }
    auto st = sys::lstat(given);
    if (!st) {
        return fail(ProviderErrorKind::invalid_target, "target " + given + " cannot be inspected: " + st.error().text(),
                    st.error().text());
    }
    if (S_ISLNK(st->st_mode)) return fail(ProviderErrorKind::invalid_target, "target " + given + " is a symbolic link");
    if (!S_ISDIR(st->st_mode)) return fail(ProviderErrorKind::invalid_target, "target " + given + " is not a directory");
    // Should the resolution fail after the status was read (a racing rename, a search
    // permission taken away), the lexical form still names what the caller meant.
    auto real = sys::realpath(given);
    return CanonicalTarget{real ? *real : lexically_absolute(given), std::string(state_dir_name)};
}

Result<std::string> ensure_plain_directory(const std::string& parent, std::string_view name) {
    const std::string path = join_path(parent, name);
    if (auto st = sys::lstat(path)) {
        if (S_ISDIR(st->st_mode)) return path;
        return fail(ProviderErrorKind::invalid_target, path + " exists but is not a plain directory");
    }
    if (auto made = create_directories_durably(path); !made) {
        return fail(ProviderErrorKind::state_unavailable, "cannot create " + path, made.error().text());
    }
    // Restrict through a descriptor opened without following a link, so that a link
    // planted after the creation is refused rather than chmodded through.
    auto dir = sys::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) {
        if (dir.error().err == ELOOP || dir.error().err == ENOTDIR) {
            return fail(ProviderErrorKind::invalid_target, path + " exists but is not a plain directory");
        }
        return fail(ProviderErrorKind::state_unavailable, "cannot restrict " + path, dir.error().text());
    }
    if (auto m = sys::fchmod(dir->get(), 0700, path); !m) {
        return fail(ProviderErrorKind::state_unavailable, "cannot restrict " + path, m.error().text());
    }
    return path;
}

}  // namespace vss::core
