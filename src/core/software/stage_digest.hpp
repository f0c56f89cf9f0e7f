#pragma once
// The framed digests a software operation relies on: the prefix digest (is the prefix
// absent, or exactly as planned?) and the stage digest (is a version tree exactly the
// recorded one?), both folded by the walk of prefix_tree.hpp under their own tags, and
// the comparison of a version tree on disk with its recorded entry list.
//
// Observation failures are observation_limit_error (state_unavailable); a tree that
// differs from its records is the software inconsistency error (recovery_required).
// Nothing here writes.

#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/software/tree_entry.hpp"

namespace vss::core::software {

inline constexpr std::string_view PREFIX_DIGEST_TAG = "quarn:software-prefix:v1";
inline constexpr std::string_view STAGE_DIGEST_TAG = "quarn:software-stage:v1";
inline constexpr std::string_view OPERATION_SCOPE_DIGEST_TAG = "quarn:software-operation-scope:v1";

struct PrefixObservation {
    std::string digest;
    bool present = false;  // the prefix exists as a directory
    bool empty = true;     // the walk counted no entry; always true when absent
};

struct StageObservation {
    std::string digest;
    std::vector<Entry> entries;  // in walk order
};

// The framed digest of the tag and "absent", or of the tag, "present" and every record of
// the prefix (its metadata directory and `state_dir_name` at the top left out). The path
// must be absolute UTF-8 of at most 8,192 bytes ending in a normal name. A path that does
// not exist (final name or a parent missing) is absent; a link, a file, or a file in
// place of a parent fails. The metadata directory's own check fails with its own error.
Result<PrefixObservation> observe_software_prefix(const std::string& prefix, std::string_view state_dir_name);

// "the software prefix changed before operation admission", stale.
ProviderError prefix_changed_error();

// The stage digest of a version tree (a top-level .quarn-software is walked like any
// other directory).
Result<std::string> stage_digest(int dirfd);

// The stage digest and the entries it was folded from; the entries alone must reproduce it.
Result<StageObservation> observe_stage_digest(int dirfd);

// Validates a recorded entry list (start directory first, parents before children, normal
// components, no duplicates, payloads of their kind) and digests it in its own order.
Result<std::string> stage_tree_digest(const std::vector<Entry>& entries);

// The tree on disk may lack recorded entries but holds nothing that the records do not
// name exactly (same path, kind, mode and payload). Returns the observed entries.
Result<std::vector<Entry>> compare_stage_tree(int dirfd, const std::vector<Entry>& recorded);

// Whether the tree on disk holds what the records say: none when every observed entry is
// recorded exactly (and, with `missing_differs`, every recorded entry is there); else the
// path of the first entry that is not so ("" for the tree itself): the observed entries in
// walk order first, then the recorded ones that are missing. A recorded list that is not
// one is the inconsistency error; the walk's own failures pass through.
Result<std::optional<std::string>> first_tree_difference(int dirfd, const std::vector<Entry>& recorded,
                                                         bool missing_differs);

}  // namespace vss::core::software
