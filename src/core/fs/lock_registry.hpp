#pragma once
// The process-wide registry of lock paths this process holds. A second hold of the same
// lock inside one process is refused here, before any file is touched; the advisory lock
// on the file keeps other processes out. Paths are compared component by component, so
// repeated separators and a trailing separator make no difference; two different paths
// to one file (through a linked ancestor) are two keys.

#include <string_view>

namespace vss::core {

// Enters the lock path; false when this process holds it already.
bool register_lock_path(std::string_view lock_path);

// Removes the lock path, whether or not it was there. Never fails.
void release_lock(std::string_view lock_path);

bool is_lock_path_registered(std::string_view lock_path);

}  // namespace vss::core
