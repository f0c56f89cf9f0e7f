#pragma once
// Careful removal of a recorded tree inside a prefix: a displaced version tree, a version
// being removed. Nothing is removed before it has been matched against its record twice (a
// first and a second look, or the identity of the opened directory), every name is reached
// beneath an open descriptor without following a link, and each directory is flushed
// after its last removal and before it is removed itself, so that after a crash every
// remaining entry still sits in its recorded directory and matches its record. A stage being undone has no record of what it holds:
// it is removed whole, whatever an interrupted or failed extraction left in it.
//
// Failures are the software inconsistency error (with the system error as source where a
// call failed); a failed removal leaves what it had not reached yet, and running it again
// removes the rest the same way.

#include <string>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/software/identity.hpp"
#include "core/software/tree_entry.hpp"

namespace vss::core::software {

// The whole removal walk must end within this budget.
inline constexpr std::int64_t REMOVAL_BUDGET_NANOS = 20'000'000'000;

// Empties the tree at `root_fd`: everything found must be among `recorded` (same path,
// kind, mode and payload; recorded entries already gone are allowed). The root itself
// stays, empty.
Result<void> remove_prefix_entries(int root_fd, const std::vector<Entry>& recorded);

// Removes the directory `name` beneath `prefix_fd`, which must have the identity
// `expected`, with everything it holds as it is now, of any kind, depth or count (not the
// limits of the walk that observes a version tree: a stage may hold what no walk could
// measure). A link inside loses only the link and nothing it points to is reached; a
// directory is entered only as the directory its parent lists, never through a link.
// Within the removal budget; the prefix is flushed once the stage is gone.
Result<void> remove_stage_tree(int prefix_fd, const std::string& name, const Identity& expected);

}  // namespace vss::core::software
