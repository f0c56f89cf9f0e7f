#pragma once
// Removing what a setup wrote into a target: one entry, a managed path with the harness's
// runtime entries spared, and every managed entry at once. Paths are absolute, below the
// target root; a symbolic link on the way is refused and a link met inside a removed tree
// is removed itself, never followed. Each runs under the target lock.

#include <string>

#include "core/error/provider_error.hpp"
#include "core/fs/write_batch.hpp"

namespace vss::engine {

// Removes the file, link or whole directory tree at `path` and flushes its directory. A
// path that is absent is done; a path that is not strictly below `root` is refused ("{} is
// not inside {}"). Failure: "cannot remove {}" (state_unavailable). With `batch` the
// directory is noted in it instead, and its commit() makes the removal durable together
// with the rest of the change; until then the removal is not durable.
core::Result<void> remove_entry_synced(const std::string& path, const std::string& root,
                                       core::WriteBatch* batch = nullptr);

// Removes `path`, sparing every runtime entry of the harness at or below it: a directory
// that holds one is emptied of everything else and stays. "cannot remove {}" also when a
// directory to be emptied cannot be listed. `batch` as for remove_entry_synced.
core::Result<void> remove_managed_tree(const std::string& path, const std::string& root,
                                       core::WriteBatch* batch = nullptr);

// Removes every managed entry of the target, in descriptor order (the first failure ends
// it), then deletes the written-fields ledger; a ledger that cannot be deleted is
// reported.
core::Result<void> reset_managed_surfaces(const std::string& root);

}  // namespace vss::engine
