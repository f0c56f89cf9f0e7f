#pragma once
// The end of an installation whose stage has become the version tree (phase promoted),
// straight after promotion or resumed after a crash: the tree is proved again, its receipt
// written, the displaced earlier tree (at the quarantine name) emptied entry by entry and
// removed, or, when it holds what its receipt does not, moved whole to its kept name
// (kept_paths.hpp), and the record ended, deleted or stored as the operation's outcome in
// the same transaction. Every step tolerates an earlier partial run: the receipt is an
// upsert, a partly emptied displaced tree still passes its check, a kept tree is gone from
// the quarantine name, and the record goes last.
//
// Failures are the software inconsistency error unless a called step (the records store,
// the operations table) reports its own; nothing is rolled back.

#include <optional>

#include "core/error/provider_error.hpp"
#include "core/software/installation_record.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

// What has the quarantine name: nothing, or the recorded predecessor (its identity),
// open, and whether it holds anything its recorded entries do not name exactly. Holding
// such a thing is the inconsistency error for a tree that had no receipt (which only the
// same bytes ever replace); a tree with a receipt that differs is kept, not removed.
struct DisplacedTree {
    sys::UniqueFd tree;
    bool differs = false;
};
Result<std::optional<DisplacedTree>> check_displaced_tree(const InstallationState& state);

// Receipt, displaced-tree removal, end of the record. Takes the state and releases it.
Result<void> finish_installation(InstallationState state);

}  // namespace vss::core::software
