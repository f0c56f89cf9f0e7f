#include "core/catalog/catalog_location.hpp"

#include <atomic>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/path.hpp"
#include "core/fs/remove_tree.hpp"
#include "core/json/utf8.hpp"

namespace vss::core {

namespace {

// Every materialisation of the process takes the next number, so two never share a name.
std::atomic<std::uint64_t> materialisation_counter{0};

constexpr std::size_t ANCESTORS_SEARCHED = 3;

bool is_directory(const std::string& path) {
    auto st = sys::stat(path);
    return st && S_ISDIR(st->st_mode);
}

std::unexpected<WireRefusal> no_catalog() {
    const std::string stem = catalog_variable_name(harness_descriptor().program_name);
    return refuse(ProviderErrorCode::provider_unavailable,
                  "no setup catalog was found; point " + stem + " at one, or run from a tree that ships setups/");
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
        if (part == "/" || part == "." || part == "..") return std::unexpected(sys::SysError{"open", std::string(row.path), EINVAL});
    }
    if (parts.empty()) return std::unexpected(sys::SysError{"open", std::string(row.path), EINVAL});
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

MaterialisedCatalog::~MaterialisedCatalog() { (void)remove_tree_at(parent_.get(), name_, path_); }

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
    const std::string name = std::string(harness_descriptor().program_name) + "-" + std::to_string(sys::getpid()) +
                             "-" + std::to_string(materialisation_counter.fetch_add(1));
    const std::string path = join_path(temporary_base, name);
    (void)create_directories(temporary_base);
    auto base = sys::open(temporary_base.empty() ? "." : temporary_base, O_RDONLY | O_DIRECTORY);
    if (!base) return no_catalog();
    (void)remove_tree_at(base->get(), name, path);
    // Exclusive: a directory someone recreated at the name since is refused, never used.
    if (!sys::mkdirat(base->get(), name, 0700, path)) return no_catalog();
    auto written = [&]() -> sys::SysResult<void> {
        VSS_TRY(sys::UniqueFd root, sys::openat(base->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, path));
        VSS_TRY_VOID(sys::fchmod(root.get(), 0700, path));
        for (const CatalogRow& row : rows) VSS_TRY_VOID(write_row(root.get(), path, row));
        return {};
    }();
    if (!written) {
        (void)remove_tree_at(base->get(), name, path);
        return no_catalog();
    }
    return CatalogLocation{path, std::make_shared<const MaterialisedCatalog>(std::move(*base), name, path)};
}

}  // namespace vss::core
