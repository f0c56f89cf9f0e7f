#pragma once
// For a test that counts the reads of files a run remembers: whether the settle rule lets
// the status of a file below a path stand for its content there. On a file system it does
// not trust (an overlay, as a container's temporary directory may be, or a network file
// system) every file is read again each time, and such a count tells nothing.

#include <optional>
#include <string>

namespace vss::testing {

// Why files below `path` are read again each time, for the test to skip with; none when
// the rule trusts their file system.
std::optional<std::string> untrusted_change_times(const std::string& path);

}  // namespace vss::testing
