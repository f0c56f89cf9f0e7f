#pragma once
// The path of what lies below an open directory, as the system names that directory now:
// for the messages of a step that failed there. Below a directory reached without following
// a link (a resolved prefix, a target) that is the directory's path and the names below it.

#include <string>
#include <string_view>

namespace vss::core {

// `name` below the directory open at `dirfd` (the directory itself when `name` is empty).
// Only for messages: nothing is opened by it, and where the system cannot say, `name`
// alone is given.
std::string path_below(int dirfd, std::string_view name = {});

}  // namespace vss::core
