#pragma once
// What a test run as another account needs from the build or source tree (the program, a
// preloaded library, a catalog), where that account can reach it: a checkout may lie in a
// directory no other account may enter, as a home directory of mode 0700 is.

#include <string>

namespace vss::testing {

// `path` itself where the account uid:gid can reach it, where it lies outside the build
// and source trees (a test's own file), or where nothing is there; else a copy of it (a file, or a directory and all
// below it) below TMPDIR (or /tmp), made once a process and removed when the process ends,
// of the same name and modes; empty where the account could reach no copy either.
std::string reachable_by(const std::string& path, unsigned uid, unsigned gid);

// Why the built program cannot be had where the account uid:gid reaches it (TMPDIR, or
// /tmp, is not passable by it either); empty where it can.
std::string reachable_refusal(unsigned uid, unsigned gid);

}  // namespace vss::testing
