#include "core/catalog/catalog_location.hpp"

#include <algorithm>
#include <atomic>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/directories.hpp"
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

// The lock file `name` beneath the base, opened without following a link (and created
// when `create`) and locked without waiting: none when it is not this account's regular
// file, a live run holds it, or it is no longer the file at the name once locked. A
// failed open is its error.
sys::SysResult<std::optional<sys::UniqueFd>> take_copy_lock(int base, const std::string& name,
                                                            const std::string& shown, bool create) {
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    VSS_TRY(sys::UniqueFd lock, sys::openat(base, name, flags, 0600, shown));
    const auto none = [] { return sys::SysResult<std::optional<sys::UniqueFd>>(std::nullopt); };
    auto held = sys::fstat(lock.get(), shown);
    if (!held || !S_ISREG(held->st_mode) || held->st_uid != sys::effective_user()) return none();
    if (!sys::flock(lock.get(), LOCK_EX | LOCK_NB, shown)) return none();
    // Another run may have removed the file between the open and the lock.
    auto named = sys::fstatat(base, name, AT_SYMLINK_NOFOLLOW, shown);
    if (!named || named->st_dev != held->st_dev || named->st_ino != held->st_ino) return none();
    return std::optional<sys::UniqueFd>(std::move(lock));
}

// Removes the copies that runs of this account left behind: each one whose lock no live
// run holds goes, its directory first, then its lock file. Nothing here fails the
// materialisation; what cannot be removed stays for a later run.
void remove_abandoned_copies(int base, const std::string& base_path) {
    auto names = sys::list_directory(base, base_path);
    if (!names) return;
    for (const std::string& name : *names) {
        if (!name.ends_with(LOCK_SUFFIX)) continue;
        const std::string copy = name.substr(0, name.size() - LOCK_SUFFIX.size());
        if (!is_copy_name(copy)) continue;
        const std::string shown = join_path(base_path, name);
        auto lock = take_copy_lock(base, name, shown, false);
        if (!lock || !*lock) continue;
        const std::string copy_path = join_path(base_path, copy);
        if (auto st = sys::fstatat(base, copy, AT_SYMLINK_NOFOLLOW, copy_path); st) {
            if (st->st_uid != sys::effective_user() || !remove_tree_at(base, copy, copy_path)) continue;
        } else if (!st.error().not_found()) {
            continue;
        }
        (void)sys::unlinkat(base, name, 0, shown);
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
    const std::string base_path = temporary_base.empty() ? "." : temporary_base;
    (void)create_directories(temporary_base);
    auto base = sys::open(base_path, O_RDONLY | O_DIRECTORY);
    if (!base) return no_catalog("open", base_path, base.error().text());
    remove_abandoned_copies(base->get(), base_path);

    // A name whose lock another run holds (a run of the same process id in another
    // namespace sharing the directory) is passed over for the next one.
    constexpr int ATTEMPTS = 16;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const std::string name = std::string(harness_descriptor().program_name) + "-" +
                                 std::to_string(sys::getpid()) + "-" +
                                 std::to_string(materialisation_counter.fetch_add(1));
        const std::string path = join_path(temporary_base, name);
        const std::string lock_name = name + std::string(LOCK_SUFFIX);
        const std::string lock_path = path + std::string(LOCK_SUFFIX);
        auto lock = take_copy_lock(base->get(), lock_name, lock_path, true);
        if (!lock && lock.error().err != ELOOP) return no_catalog("create", lock_path, lock.error().text());
        if (!lock || !*lock) continue;
        // What is left at the name is a copy whose run is gone: its lock was free.
        (void)remove_tree_at(base->get(), name, path);
        auto written = [&]() -> sys::SysResult<void> {
            // Exclusive: a directory someone recreated at the name since is refused, never used.
            VSS_TRY_VOID(sys::mkdirat(base->get(), name, 0700, path));
            VSS_TRY(sys::UniqueFd root, sys::openat(base->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, path));
            VSS_TRY_VOID(sys::fchmod(root.get(), 0700, path));
            for (const CatalogRow& row : rows) VSS_TRY_VOID(write_row(root.get(), path, row));
            return {};
        }();
        if (!written) {
            (void)remove_tree_at(base->get(), name, path);
            (void)sys::unlinkat(base->get(), lock_name, 0, lock_path);
            return no_catalog("write", written.error().path, written.error().text());
        }
        return CatalogLocation{path, std::make_shared<const MaterialisedCatalog>(std::move(*base), name, path,
                                                                                 std::move(**lock))};
    }
    return no_catalog("lock", join_path(base_path, std::string(harness_descriptor().program_name) + "-" +
                                                       std::to_string(sys::getpid()) + "-*.lock"),
                      "other runs hold every name tried");
}

}  // namespace vss::core
