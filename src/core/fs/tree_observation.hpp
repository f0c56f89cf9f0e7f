#pragma once
// Tree observation and the tree digest: one digest text over every directory, file and
// symbolic link below a set of roots, with their kinds, execute bits, contents and link
// targets. The walk copes with a tree that changes under it: an entry that vanishes is
// skipped, and transient failures are retried (observation_retry.hpp). Links are never
// followed; staging files of the durable replacement are never part of a digest; a
// named pipe, socket or device is never opened for reading.
//
// Digest format: the entries sorted by the bytes of their paths, then for each the bytes
// of path, 0x00, kind, 0x00, detail, 0x00; the digest text of SHA-256 over all of it.

#include <string>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/fs/canonical_target.hpp"

namespace vss::core {

struct TreeEntry {
    // Relative to the observed base; each component as UTF-8 text (U+FFFD for invalid
    // bytes), joined with "/".
    std::string path;
    // "dir", "link", or "file:x" / "file:-" for any other entry with / without one of
    // the execute bits 0o111.
    std::string kind;
    // "" for a directory, the stored target text for a link, the content digest text
    // for a regular file, and "special:" followed by its type (special_file_type) for a
    // pipe, socket or device, which is never read.
    std::string detail;

    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// The entries below `base` of the given roots, sorted by path. Roots equal to an
// excluded path are dropped, duplicates and roots below another root are observed once,
// absent roots are skipped. An entry whose relative path equals an excluded path is left
// out with everything below it, at any depth.
// Roots are relative paths of plain names (a "." or ".." piece is refused as in a
// durable record). Every entry is reached beneath a directory already opened, never
// through a link; each file is opened, checked and read once, on a small pool of reader
// threads when there are many (reader_pool.hpp), and the result does not depend on it.
// Failures: "{} is not a directory" (the base; invalid_target), "cannot list {}",
// "cannot read an entry of {}", "cannot stat {}", "cannot read link {}", "cannot open
// {}", "cannot read {}" (state_unavailable). The failure met first in walk order ends the observation.
Result<std::vector<TreeEntry>> observe_tree_entries(const std::string& base, const std::vector<std::string>& roots,
                                                    const std::vector<std::string>& excluded);

// The digest text of entries already sorted by path.
std::string tree_digest(const std::vector<TreeEntry>& sorted_entries);

// The tree digest of the roots below `base`.
Result<std::string> observe_tree(const std::string& base, const std::vector<std::string>& roots,
                                 const std::vector<std::string>& excluded);

// The entries below the target of the given roots, with the state
// directory name put first among the excluded paths. The walk starts at the directory
// held since the target was resolved and opens every piece beneath it without following
// a link; a root with a link on its way fails as its status ("cannot stat {}"), and one
// beneath an entry that is neither a directory nor a link is absent.
struct ObservedTree {
    std::vector<TreeEntry> entries;  // sorted by path
    // A staging name below a root was something other than a regular file: the digest
    // leaves it out, so a check for links or special files must look for itself.
    bool irregular_staging = false;
};
Result<ObservedTree> observe_target(const CanonicalTarget& target, const std::vector<std::string>& roots,
                                    const std::vector<std::string>& excluded);

// The tree digest of observe_target.
Result<std::string> digest_target_identity(const CanonicalTarget& target, const std::vector<std::string>& roots,
                                           const std::vector<std::string>& excluded);

// The tree digest of everything below a directory (the directory itself is no entry).
// With `remembered`, the bytes of the small regular files read for it are kept there,
// by their paths as the digest names them (remembered_files.hpp).
class RememberedFiles;
Result<std::string> digest_directory_tree(const std::string& directory, RememberedFiles* remembered = nullptr);

}  // namespace vss::core
