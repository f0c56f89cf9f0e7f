#include "core/catalog/catalog_listing.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/fs/tree_observation.hpp"
#include "core/json/utf8.hpp"
#include "core/state/state_file.hpp"

namespace vss::core {

namespace {

using DirectoryIdentity = std::pair<dev_t, ino_t>;

std::unexpected<WireRefusal> cannot_list(const std::string& path, const sys::SysError& err) {
    return refuse(ProviderErrorCode::provider_unavailable, "cannot list " + path + ": " + err.text());
}

std::unexpected<WireRefusal> cannot_read(std::string_view step, const std::string& path, const std::string& reason) {
    return refuse(ProviderErrorCode::provider_unavailable,
                  "cannot read the setup catalog: cannot " + std::string(step) + " " + path + ": " + reason);
}

// Whether `path` is a directory, links followed. Nothing there, a link that leads nowhere
// or in a loop, and anything else are "no"; any other failure of the status is its error,
// never a "no": a setup the system would not let us look at is not thereby no setup.
WireResult<bool> is_directory(const std::string& path) {
    auto st = sys::stat(path);
    if (st) return S_ISDIR(st->st_mode);
    const int err = st.error().err;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return false;
    return cannot_read("stat", path, st.error().text());
}

// One catalog entry read as a setup; none when it is not a well-formed one. A system
// error while reading an entry that is one (or may be one) is the listing's failure.
WireResult<std::optional<CatalogSetup>> read_setup(const std::string& root, const std::string& name,
                                                   const CatalogGuard& guard) {
    const std::optional<CatalogSetup> none;
    const std::string dir = join_path(root, name);
    VSS_TRY(bool is_dir, is_directory(dir));
    if (!is_dir) return none;
    const std::string manifest_path = join_path(dir, "setup.json");
    auto read_manifest = [&]() -> WireResult<std::optional<std::string>> {
        auto bytes = read_state_file(manifest_path);
        if (bytes) return std::optional<std::string>(std::move(*bytes));
        if (bytes.error().reason == StateFileError::Reason::unreadable) {
            return cannot_read("read", manifest_path, bytes.error().text);
        }
        return std::optional<std::string>();
    };
    VSS_TRY(std::optional<std::string> bytes, read_manifest());
    if (!bytes) return none;
    auto manifest = decode_setup_manifest(*bytes);
    if (!manifest || manifest->schema_version != SETUP_MANIFEST_SCHEMA) return none;
    if (manifest->id != name || !json::is_valid_utf8(name)) return none;
    std::string home = join_path(dir, "home");
    VSS_TRY(bool home_is_dir, is_directory(home));
    if (!home_is_dir) return none;
    // Counted first: the bounded count also bounds the digest's walk, which enters no
    // directory the count does not.
    auto count = count_setup_tree_files(home);
    if (!count) {
        if (count.error().code() == ProviderErrorCode::limit_exceeded) return none;
        return std::unexpected(std::move(count).error());
    }
    auto remembered = std::make_shared<RememberedFiles>();
    auto definition = digest_directory_tree(home, remembered.get());
    if (!definition) return std::unexpected(refusal_from_provider_error(std::move(definition).error()));
    // Read again after the checks: the digest is of what the manifest holds now.
    VSS_TRY(std::optional<std::string> again, read_manifest());
    if (!again) return none;
    return std::optional<CatalogSetup>(CatalogSetup{std::move(*manifest), std::move(home), std::move(*definition),
                                                    sha256_digest_text(*again), *count, guard,
                                                    std::move(remembered)});
}

}  // namespace

WireResult<std::vector<CatalogSetup>> list_setup_catalog(const CatalogLocation& location) {
    auto names = sys::list_directory(location.root);
    if (!names) {
        if (names.error().not_found()) return std::vector<CatalogSetup>{};
        return refuse(ProviderErrorCode::provider_unavailable,
                      "cannot list the setup catalog at " + location.root + ": " + names.error().text());
    }
    std::vector<CatalogSetup> setups;
    for (const std::string& name : *names) {
        VSS_TRY(std::optional<CatalogSetup> setup, read_setup(location.root, name, location.guard));
        if (setup) setups.push_back(std::move(*setup));
    }
    std::sort(setups.begin(), setups.end(),
              [](const CatalogSetup& a, const CatalogSetup& b) { return a.manifest.id < b.manifest.id; });
    return setups;
}

WireResult<std::uint64_t> count_setup_tree_files(const std::string& directory) {
    // Every directory is entered once in the whole walk, however many links lead to it, so
    // links that branch and rejoin cost what the directories hold, not every path through
    // them; and the walk stops at a bound, so a crafted tree cannot stall a listing.
    auto top = sys::stat(directory);
    if (!top) return cannot_list(directory, top.error());
    std::set<DirectoryIdentity> entered = {{top->st_dev, top->st_ino}};
    std::vector<std::string> work = {directory};
    std::uint64_t count = 0;
    std::uint64_t seen = 0;
    while (!work.empty()) {
        const std::string current = std::move(work.back());
        work.pop_back();
        auto dir = sys::open(current, O_RDONLY | O_DIRECTORY);
        if (!dir) return cannot_list(current, dir.error());
        auto entries = sys::list_directory_entries(dir->get(), current);
        if (!entries) return cannot_list(current, entries.error());
        seen += entries->size();
        if (seen > SETUP_TREE_MAX_ENTRIES) {
            return refuse(ProviderErrorCode::limit_exceeded, directory + " holds more than " +
                                                                 std::to_string(SETUP_TREE_MAX_ENTRIES) + " entries");
        }
        for (const sys::DirectoryEntry& entry : *entries) {
            const std::string& name = entry.name;
            // A regular file is counted as its listing types it; only what may lead to a
            // directory (a directory, a link, an untyped entry) is looked at.
            if (entry.type == DT_REG) {
                ++count;
                continue;
            }
            auto st = sys::fstatat(dir->get(), name, 0, join_path(current, name));
            if (!st || !S_ISDIR(st->st_mode)) {
                ++count;
                continue;
            }
            if (entered.insert({st->st_dev, st->st_ino}).second) work.push_back(join_path(current, name));
        }
    }
    return count;
}

}  // namespace vss::core
