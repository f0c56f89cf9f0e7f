#pragma once
// Reads a small file beneath a directory descriptor so that the bytes returned are the
// whole, unchanged content of one regular file with one link: the file is opened without
// following a link (never created), its status is checked before and after the read, and
// the name must still lead to the same file afterwards.

#include <cstddef>
#include <optional>
#include <string>

#include "core/error/provider_error.hpp"

namespace vss::core::software {

// Nothing when the name does not exist. A failed call is the software inconsistency error
// with the system error as source; a file that is not regular, has other links, is longer
// than `cap` or changed while it was read is the error without source.
Result<std::optional<std::string>> read_stable_file(int dirfd, const std::string& name, std::size_t cap);

}  // namespace vss::core::software
