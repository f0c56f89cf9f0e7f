#pragma once
// What a backup captures before an apply: the paths the operation may overwrite or delete,
// checked for symbolic links before anything is copied.

#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"

namespace vss::engine {

// Refuses the capture when a symbolic link stands on the way to a capture path, at it or
// anywhere below it: "a backup captures content, and these owned paths are links rather
// than content: {}. Nothing has been changed. Replace them with what they point at, or
// move them out of the namespaces this provider owns." (the links' relative paths, sorted,
// joined with ", "; unsupported_native_surface). Paths that do not exist pass. Failures
// of the walk: "cannot stat {}", "cannot list {}", "cannot read an entry of {}"
// (provider_unavailable).
core::WireResult<void> refuse_linked_capture_paths(const std::string& target, const std::vector<std::string>& paths);

}  // namespace vss::engine
