#pragma once
// The end of an installation whose stage has become the version tree (phase promoted),
// straight after promotion or resumed after a crash: the tree is proved again, its receipt
// written, the displaced earlier tree (at the quarantine name) emptied entry by entry and
// removed, and the record ended, deleted or stored as the operation's outcome in the same
// transaction. Every step tolerates an earlier partial run: the receipt is an upsert, a
// partly emptied displaced tree still passes its check, and the record goes last.
//
// Failures are the software inconsistency error unless a called step (the records store,
// the operations table) reports its own; nothing is rolled back.

#include <optional>

#include "core/error/provider_error.hpp"
#include "core/software/installation_record.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

// The open displaced tree, proved to be the recorded predecessor (identity, and nothing
// in it but recorded entries); none when nothing has the quarantine name.
Result<std::optional<sys::UniqueFd>> check_displaced_tree(const InstallationState& state);

// Receipt, displaced-tree removal, end of the record. Takes the state and releases it.
Result<void> finish_installation(InstallationState state);

}  // namespace vss::core::software
