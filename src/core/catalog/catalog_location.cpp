#include "core/catalog/catalog_location.hpp"

#include <algorithm>
#include <atomic>
#include <set>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"
#include "core/fs/remove_tree.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/file_attributes.hpp"

namespace vss::core {

namespace {

// Every materialisation of the process takes the next number, so two never share a name.
std::atomic<std::uint64_t> materialisation_counter{0};

constexpr std::size_t ANCESTORS_SEARCHED = 3;

bool is_directory(const std::string& path) {
    auto st = sys::stat(path);
    return st && S_ISDIR(st->st_mode);
}

// Why the built-in catalog could not be written out: the step, its path and the reason.
std::unexpected<WireRefusal> no_catalog(std::string_view step, const std::string& path, const std::string& reason) {
    const std::string stem = catalog_variable_name(harness_descriptor().program_name);
    return refuse(ProviderErrorCode::provider_unavailable,
                  "no setup catalog was found, and the built-in one cannot be written out: cannot " +
                      std::string(step) + " " + path + ": " + reason +
                      "; set TMPDIR to a directory you may write, point " + stem +
                      " at a catalog, or run from a tree that ships setups/");
}

constexpr std::string_view LOCK_SUFFIX = ".lock";

// "<program>-<digits>-<digits>": the name of a written-out catalog.
bool is_copy_name(std::string_view name) {
    const std::string prefix = std::string(harness_descriptor().program_name) + "-";
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const std::size_t dash = name.find('-');
    auto digits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// Whether opening an existing entry failed for what the entry is (another account's
// file, a link, a directory, a special file, or gone meanwhile) rather than for the
// system's state: such a name is passed over, never refused.
bool held_elsewhere(const sys::SysError& err) {
    switch (err.err) {
    case EACCES: case EPERM: case ELOOP: case EISDIR: case ENXIO: case ENOENT: case ETXTBSY: case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

// The lock file `name` beneath the base, opened without following a link and locked
// without waiting: created exclusively when `create`, or else the file left there. None
// when it is not this account's regular file (or one it may not open), a live run holds
// it, or it is no longer the file at the name once locked. Any other failed open is its
// error.
sys::SysResult<std::optional<sys::UniqueFd>> take_copy_lock(int base, const std::string& name,
                                                            const std::string& shown, bool create) {
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const auto none = [] { return sys::SysResult<std::optional<sys::UniqueFd>>(std::nullopt); };
    sys::UniqueFd lock;
    if (create) {
        auto made = sys::openat(base, name, flags | O_CREAT | O_EXCL, 0600, shown);
        if (made) {
            lock = std::move(*made);
        } else if (made.error().err != EEXIST) {
            return std::unexpected(made.error());
        }
    }
    if (!lock) {
        auto found = sys::openat(base, name, flags, 0, shown);
        if (!found) {
            if (held_elsewhere(found.error())) return none();
            return std::unexpected(found.error());
        }
        lock = std::move(*found);
    }
    auto held = sys::fstat(lock.get(), shown);
    if (!held || !S_ISREG(held->st_mode) || held->st_uid != sys::effective_user()) return none();
    if (!sys::flock(lock.get(), LOCK_EX | LOCK_NB, shown)) return none();
    // Another run may have removed the file between the open and the lock.
    auto named = sys::fstatat(base, name, AT_SYMLINK_NOFOLLOW, shown);
    if (!named || named->st_dev != held->st_dev || named->st_ino != held->st_ino) return none();
    return std::optional<sys::UniqueFd>(std::move(lock));
}

// Removes the copies that runs of this account left behind, each under its lock: a copy
// with its lock file, whose lock no live run holds, and a copy whose run was stopped
// before it made its lock or after it removed it (the lock is then made here, so that a
// run starting at the name meanwhile is never removed). The directory goes first, then
// the lock file. Nothing here fails the materialisation; what cannot be removed, or is
// another account's, stays.
void remove_abandoned_copies(int base, const std::string& base_path) {
    auto names = sys::list_directory(base, base_path);
    if (!names) return;
    std::set<std::string> copies;
    for (const std::string& name : *names) {
        std::string copy = name.ends_with(LOCK_SUFFIX) ? name.substr(0, name.size() - LOCK_SUFFIX.size()) : name;
        if (is_copy_name(copy)) copies.insert(std::move(copy));
    }
    for (const std::string& copy : copies) {
        const std::string copy_path = join_path(base_path, copy);
        auto st = sys::fstatat(base, copy, AT_SYMLINK_NOFOLLOW, copy_path);
        if (!st && !st.error().not_found()) continue;
        if (st && st->st_uid != sys::effective_user()) continue;
        const std::string lock_name = copy + std::string(LOCK_SUFFIX);
        const std::string shown = copy_path + std::string(LOCK_SUFFIX);
        // Only a lock file may be made here: a copy that is gone needs none.
        auto lock = take_copy_lock(base, lock_name, shown, st.has_value());
        if (!lock || !*lock) continue;
        if (!remove_tree_at(base, copy, copy_path)) continue;
        (void)sys::unlinkat(base, lock_name, 0, shown);
    }
}

bool holds_a_setup(const std::string& candidate) {
    if (!is_directory(candidate)) return false;
    auto names = sys::list_directory(candidate);
    if (!names) return false;
    for (const std::string& name : *names) {
        auto st = sys::stat(join_path(join_path(candidate, name), "setup.json"));
        if (st && S_ISREG(st->st_mode)) return true;
    }
    return false;
}

// The directory `name` beneath `dirfd`, created when absent, opened without following a
// link.
sys::SysResult<sys::UniqueFd> open_or_make_directory(int dirfd, const std::string& name, const std::string& shown) {
    if (auto made = sys::mkdirat(dirfd, name, 0777, shown); !made && made.error().err != EEXIST) {
        return std::unexpected(made.error());
    }
    return sys::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
}

// One row beneath the catalog directory: its directories made or entered without
// following a link, the file created exclusively.
sys::SysResult<void> write_row(int rootfd, const std::string& root, const CatalogRow& row) {
    std::vector<std::string_view> parts = path_components(row.path);
    for (std::string_view part : parts) {
        if (part == "/" || part == "." || part == "..") return std::unexpected(sys::SysError{"open", root + "/" + std::string(row.path), EINVAL});
    }
    if (parts.empty()) return std::unexpected(sys::SysError{"open", root + "/" + std::string(row.path), EINVAL});
    std::string shown = root;
    sys::UniqueFd dir;
    int at = rootfd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        shown = join_path(shown, parts[i]);
        VSS_TRY(dir, open_or_make_directory(at, std::string(parts[i]), shown));
        at = dir.get();
    }
    shown = join_path(shown, parts.back());
    VSS_TRY(sys::UniqueFd file, sys::openat(at, std::string(parts.back()),
                                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, shown));
    return sys::write_all(file.get(), row.content, shown);
}

// Where the copy is written when the temporary base is in another account's hands.
constexpr std::string_view FALLBACK_BASE = "/tmp";

// Whether an account other than this one (and root) may remove, rename or replace what
// lies in the directory: its owner is such an account, or it is writable by group or
// others without the sticky bit.
bool others_hold(const struct stat& st) {
    if (st.st_uid != sys::effective_user() && st.st_uid != 0) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// `path` with the links of the part of it that exists resolved, and the rest as written.
sys::SysResult<std::string> resolve_existing(const std::string& path) {
    std::string head = path;
    std::vector<std::string> rest;
    for (;;) {
        auto real = sys::realpath(head);
        if (real) {
            std::string resolved = std::move(*real);
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) resolved = join_path(resolved, *it);
            return resolved;
        }
        std::optional<std::string> name = file_name(head);
        std::optional<std::string> parent = parent_path(head);
        if (!real.error().not_found() || !name || !parent || parent->empty() || *parent == head) {
            return std::unexpected(real.error());
        }
        rest.push_back(std::move(*name));
        head = std::move(*parent);
    }
}

struct PrivateBase {
    sys::UniqueFd fd;
    std::string shown;  // the base as the messages name it
};

// The temporary base, walked from the root without following a link, each directory
// checked and a missing one made (mode 0777 before the umask) only beneath one no other
// account holds: none when another account holds one of them, so that nothing of this
// run's is made where another account could keep it, remove it or swap it. Unless
// `checked`, the holders are not looked at.
sys::SysResult<std::optional<sys::UniqueFd>> walk_private_base(const std::string& real, const std::string& shown,
                                                               bool checked) {
    const auto held = [] { return sys::SysResult<std::optional<sys::UniqueFd>>(std::nullopt); };
    const auto refused = [checked](const struct stat& st) { return checked && others_hold(st); };
    VSS_TRY(sys::UniqueFd dir, sys::open("/", O_RDONLY | O_DIRECTORY));
    VSS_TRY(struct stat st, sys::fstat(dir.get(), shown));
    if (refused(st)) return held();
    for (std::string_view part : path_components(real)) {
        if (part == "/") continue;
        const std::string name(part);
        auto next = sys::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
        if (!next && next.error().not_found()) {
            if (auto made = sys::mkdirat(dir.get(), name, 0777, shown); !made && made.error().err != EEXIST) {
                return std::unexpected(made.error());
            }
            next = sys::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, shown);
        }
        // A link where the resolved path had none was put there since: not a place of ours.
        if (!next && next.error().err == ELOOP) return held();
        if (!next) return std::unexpected(next.error());
        VSS_TRY(st, sys::fstat(next->get(), shown));
        if (refused(st)) return held();
        dir = std::move(*next);
    }
    return std::optional<sys::UniqueFd>(std::move(dir));
}

// The temporary base when no other account holds it or a directory above it, else
// FALLBACK_BASE when none holds that; a base that cannot be opened is refused with its
// reason. Where both seem held (a container whose root directory shows another owner),
// the temporary base is used as it is: refusing would leave such a system without a
// catalog.
WireResult<PrivateBase> open_private_base(const std::string& temporary_base) {
    const std::string shown = temporary_base.empty() ? "." : temporary_base;
    struct Try {
        std::string base;
        bool checked;
    };
    const Try tries[] = {{shown, true}, {std::string(FALLBACK_BASE), true}, {shown, false}};
    for (const Try& t : tries) {
        auto real = resolve_existing(t.base);
        if (!real) return no_catalog("open", t.base, real.error().text());
        auto base = walk_private_base(*real, t.base, t.checked);
        if (!base) return no_catalog("open", t.base, base.error().text());
        if (*base) return PrivateBase{std::move(**base), t.base};
    }
    return no_catalog("open", shown, "a link was put in its way");
}

}  // namespace

MaterialisedCatalog::~MaterialisedCatalog() {
    if (remove_tree_at(parent_.get(), name_, path_)) {
        const std::string lock = name_ + std::string(LOCK_SUFFIX);
        (void)sys::unlinkat(parent_.get(), lock, 0, path_ + std::string(LOCK_SUFFIX));
    }
}

std::string catalog_variable_name(std::string_view program_name) {
    std::string name;
    for (char c : program_name) {
        if (c == '-') {
            name += '_';
        } else if (c >= 'a' && c <= 'z') {
            name += static_cast<char>(c - 'a' + 'A');
        } else {
            name += c;
        }
    }
    return name + "_SETUP_CATALOG";
}

CatalogSearch process_catalog_search() {
    CatalogSearch search;
    search.variable = sys::getenv(catalog_variable_name(harness_descriptor().program_name).c_str());
    search.executable = sys::executable_path();
    if (auto cwd = sys::getcwd()) search.working_directory = std::move(*cwd);
    search.temporary_base = sys::getenv("TMPDIR").value_or("/tmp");
    return search;
}

std::vector<std::string> catalog_search_bases(const CatalogSearch& search) {
    std::vector<std::string> bases;
    if (!search.executable.empty()) {
        std::optional<std::string> base = parent_path(search.executable);
        for (std::size_t i = 0; base && !base->empty() && i <= ANCESTORS_SEARCHED; ++i) {
            bases.push_back(*base);
            base = parent_path(*base);
        }
    }
    if (search.working_directory) bases.push_back(*search.working_directory);
    return bases;
}

std::optional<std::string> scan_setup_catalog(const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        if (holds_a_setup(candidate)) return candidate;
    }
    return std::nullopt;
}

WireResult<CatalogLocation> locate_setup_catalog() { return locate_setup_catalog(process_catalog_search()); }

WireResult<CatalogLocation> locate_setup_catalog(const CatalogSearch& search) {
    if (search.variable && json::is_valid_utf8(*search.variable) && is_directory(*search.variable)) {
        return CatalogLocation{*search.variable, nullptr};
    }
    std::vector<std::string> candidates;
    for (const std::string& base : catalog_search_bases(search)) {
        candidates.push_back(join_path(join_path(base, "setups"), harness_descriptor().harness_id));
        candidates.push_back(join_path(base, "setups"));
    }
    if (auto found = scan_setup_catalog(candidates)) return CatalogLocation{std::move(*found), nullptr};
    return materialise_builtin_catalog(search.temporary_base, harness_descriptor().builtin_catalog);
}

WireResult<CatalogLocation> materialise_builtin_catalog(const std::string& temporary_base,
                                                        std::span<const CatalogRow> rows) {
    VSS_TRY(PrivateBase base, open_private_base(temporary_base));
    remove_abandoned_copies(base.fd.get(), base.shown);

    // A name whose lock another run holds (a run of the same process id in another
    // namespace sharing the directory), or that another account holds (a file or directory
    // it left at the name), is passed over for the next one.
    constexpr int ATTEMPTS = 16;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const std::string name = std::string(harness_descriptor().program_name) + "-" +
                                 std::to_string(sys::getpid()) + "-" +
                                 std::to_string(materialisation_counter.fetch_add(1));
        const std::string path = join_path(base.shown, name);
        const std::string lock_name = name + std::string(LOCK_SUFFIX);
        const std::string lock_path = path + std::string(LOCK_SUFFIX);
        auto lock = take_copy_lock(base.fd.get(), lock_name, lock_path, true);
        if (!lock) return no_catalog("create", lock_path, lock.error().text());
        if (!*lock) continue;
        // Unlocks, then removes the lock file: for a name given up before anything was
        // made beneath it.
        const auto give_up = [&] {
            lock->reset();
            (void)sys::unlinkat(base.fd.get(), lock_name, 0, lock_path);
        };
        auto left = sys::fstatat(base.fd.get(), name, AT_SYMLINK_NOFOLLOW, path);
        if (!left && !left.error().not_found()) {
            give_up();
            return no_catalog("create", path, left.error().text());
        }
        if (left && left->st_uid != sys::effective_user()) {
            give_up();
            continue;
        }
        // What is left at the name is a copy whose run is gone: its lock was free.
        (void)remove_tree_at(base.fd.get(), name, path);
        // Exclusive: a directory someone made at the name since is never used.
        if (auto made = sys::mkdirat(base.fd.get(), name, 0700, path); !made) {
            give_up();
            if (made.error().err == EEXIST) continue;
            return no_catalog("write", path, made.error().text());
        }
        auto written = [&]() -> sys::SysResult<void> {
            VSS_TRY(sys::UniqueFd root,
                    sys::openat(base.fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, path));
            VSS_TRY_VOID(sys::fchmod(root.get(), 0700, path));
            for (const CatalogRow& row : rows) VSS_TRY_VOID(write_row(root.get(), path, row));
            return {};
        }();
        if (!written) {
            // The lock file stays where the copy could not be removed (descriptors short,
            // say), and the next run removes both.
            if (remove_tree_at(base.fd.get(), name, path)) (void)sys::unlinkat(base.fd.get(), lock_name, 0, lock_path);
            return no_catalog("write", written.error().path, written.error().text());
        }
        return CatalogLocation{path, std::make_shared<const MaterialisedCatalog>(std::move(base.fd), name, path,
                                                                                 std::move(**lock))};
    }
    return no_catalog("lock", join_path(base.shown, std::string(harness_descriptor().program_name) + "-" +
                                                        std::to_string(sys::getpid()) + "-*.lock"),
                      "other runs or other accounts hold every name tried");
}

}  // namespace vss::core
