#pragma once
// The setups a catalog offers: each subdirectory with a well-formed `setup.json` whose id
// is the directory's name and a `home` tree, read completely (tree digest and file count).
// A subdirectory that is not such a setup is left out without a word; nothing listed is
// ever partially read, and a setup is never left out because the system would not let it
// be read.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/catalog/catalog_location.hpp"
#include "core/catalog/setup_manifest.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/remembered_files.hpp"

namespace vss::core {

struct CatalogSetup {
    SetupManifest manifest;
    std::string home;               // <catalog>/<id>/home
    std::string definition_digest;  // tree digest of the home tree
    std::string manifest_digest;    // digest text of the bytes of setup.json
    std::uint64_t file_count = 0;   // entries under home that are not directories
    CatalogGuard guard;             // keeps a written-out catalog while the setup is held
    // The bytes the definition digest read of the home tree's small files, which laying
    // the setup takes by status rather than reading them again (remembered_files.hpp).
    std::shared_ptr<const RememberedFiles> remembered;
};

// The setups sorted by id (bytes). A missing root lists nothing; a root that cannot be
// listed otherwise is refused with "cannot list the setup catalog at {}: {}" (the root,
// the system error; provider_unavailable). An entry with no directory, no `setup.json`
// (nothing there, a link that leads nowhere), a manifest that does not decode or does not
// match, or no `home` directory is left out. Any other system error while reading an entry
// (EMFILE, EACCES, EIO...) refuses the listing, naming the path and the reason:
// "cannot read the setup catalog: cannot {stat|read} {path}: {reason}", or the home
// tree's "cannot list {path}: {reason}" (provider_unavailable).
WireResult<std::vector<CatalogSetup>> list_setup_catalog(const CatalogLocation& location);

// The most entries (of every kind, directories included) a setup's tree may hold for its
// files to be counted.
inline constexpr std::uint64_t SETUP_TREE_MAX_ENTRIES = 65536;

// The entries below `directory` that are not directories, links followed. Each directory
// (device and inode) is entered at most once in the whole walk, so a link loop ends and
// links that reach one directory twice count it once. A directory that cannot be listed
// is refused with "cannot list {}: {}" (provider_unavailable); more than
// SETUP_TREE_MAX_ENTRIES entries met with "{} holds more than 65536 entries"
// (limit_exceeded). A setup over the bound is left out of the listing; one whose tree
// cannot be listed refuses it.
WireResult<std::uint64_t> count_setup_tree_files(const std::string& directory);

}  // namespace vss::core
