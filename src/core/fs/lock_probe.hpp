#pragma once
// Whether a live process holds the lock on `target.lock` in a control directory, for a
// report or a refusal that must tell a change going on right now from one that stopped
// part way. The probe creates nothing and never makes the holder fail: it opens the lock
// file read-only without following a link (absent is "none"), asks for a shared lock
// without waiting and gives it back at once. A lock this process holds is told apart by
// the process's lock registry, before any file is opened.
//
// A writer that asks for the lock in the instant the probe has it is refused as when
// any other process holds it, before it changes anything.

#include <string>

#include "core/error/provider_error.hpp"

namespace vss::core {

enum class LockHeldBy { nobody, this_process, another_process };

// Failures of the probe's own calls (other than "does not exist") are "cannot inspect
// lock file {}: {reason}" (state_unavailable).
Result<LockHeldBy> lock_held_by(const std::string& control_dir);

}  // namespace vss::core
