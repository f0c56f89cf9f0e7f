#pragma once
// Where the setup catalog is: a directory named by the environment, a `setups` directory
// shipped beside the program, or the catalog compiled into the program written out into a
// fresh temporary directory that lives exactly as long as someone holds it.
//
// Search order (locate_setup_catalog):
//   1. VESK_SETUP_SYSTEM_SETUP_CATALOG, when it is valid UTF-8 and names a directory
//      (links followed); taken as given;
//   2. for each base, the executable's directory, its parent, grandparent and
//      great-grandparent, then the working directory: `<base>/setups/vesk-build`, then
//      `<base>/setups`, the first that holds a setup-looking entry (scan_setup_catalog);
//   3. the built-in catalog, written under TMPDIR (or /tmp) as
//      `vesk-setup-system-<pid>-<counter>`.
// Unusable values and unreadable candidates are passed over without a word; only writing
// out the built-in catalog can fail.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/builtin_catalog.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

// A written-out built-in catalog: the directory `<name>`, and beside it `<name>.lock`,
// on which this holds an exclusive lock for as long as the copy lives. Destroyed, it
// removes the directory with everything below it, then the lock file (a failure to remove
// is ignored), and only then lets the lock go.
//
// A run that ends before that (killed, or stopped with Ctrl-C) leaves both, unlocked, or
// the directory alone: the next materialisation by the same account in that base removes
// every such copy whose lock it can take (making the lock file where it is missing), and
// never one whose lock a live run still holds, nor another account's.
class MaterialisedCatalog {
public:
    MaterialisedCatalog(sys::UniqueFd parent, std::string name, std::string path, sys::UniqueFd lock)
        : parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)), lock_(std::move(lock)) {}
    ~MaterialisedCatalog();
    MaterialisedCatalog(const MaterialisedCatalog&) = delete;
    MaterialisedCatalog& operator=(const MaterialisedCatalog&) = delete;

    const std::string& path() const { return path_; }

private:
    sys::UniqueFd parent_;  // the temporary base, held so the removal finds the same directory
    std::string name_;
    std::string path_;
    sys::UniqueFd lock_;  // declared last: released after the removal
};

// Shared by the location and every setup listed from it: the temporary directory goes
// when the last holder does.
using CatalogGuard = std::shared_ptr<const MaterialisedCatalog>;

struct CatalogLocation {
    std::string root;
    CatalogGuard guard;  // present only for a written-out built-in catalog
};

// What the search looks at, taken from the process by process_catalog_search().
struct CatalogSearch {
    std::optional<std::string> variable;           // the catalog variable's value, when set
    std::string executable;                        // the running executable; empty when unknown
    std::optional<std::string> working_directory;  // none when unknown
    std::string temporary_base;                    // TMPDIR, or "/tmp"
};

// "VESK_SETUP_SYSTEM_SETUP_CATALOG": the program name upper-cased, "-" as "_".
std::string catalog_variable_name(std::string_view program_name);

CatalogSearch process_catalog_search();

WireResult<CatalogLocation> locate_setup_catalog();
WireResult<CatalogLocation> locate_setup_catalog(const CatalogSearch& search);

// The bases of step 2, in order.
std::vector<std::string> catalog_search_bases(const CatalogSearch& search);

// The first candidate that is a directory (links followed) with at least one entry whose
// `setup.json` is a regular file (links followed); none when no candidate qualifies.
std::optional<std::string> scan_setup_catalog(const std::vector<std::string>& candidates);

// Writes the rows into a fresh directory `<temporary base>/<program>-<pid>-<counter>`,
// after removing the copies earlier runs of this account left there (MaterialisedCatalog).
// The base is walked from the root without following a link; where another account owns
// it or a directory above it, or may rename what lies in one (writable by group or others
// without the sticky bit), the copy is written under /tmp instead, so that nothing of a
// run's (one as root through sudo, say) is made, kept or swapped in another account's
// hands. A missing base is made only below directories no other account holds.
// The name's lock file is created exclusively, owner-only, and locked first. A name whose
// lock a live run holds, or where another account left an entry (a lock file, whatever
// its mode, a directory, a link), is passed over for the next counter, up to 16 names;
// whatever this account left at the name is then removed (links removed, never
// followed), the directory created exclusively with mode 0700 and every file written
// beneath it without following a link, so nothing another user planted there is written
// into. Failure: "no setup catalog was found, and the built-in one cannot be written out:
// cannot {open|create|write|lock|use} {path}: {reason}; set TMPDIR to a directory you may
// write, point VESK_SETUP_SYSTEM_SETUP_CATALOG at a catalog, or run from a tree that ships
// setups/" (provider_unavailable), after removing what was written (or, where that cannot
// be done, as with too few descriptors, leaving the lock file for the next run).
WireResult<CatalogLocation> materialise_builtin_catalog(const std::string& temporary_base,
                                                        std::span<const CatalogRow> rows);

}  // namespace vss::core
