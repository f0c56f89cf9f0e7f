#pragma once
// Another run changing a prefix right now, told apart from what a run left part way: a live
// process holds the prefix's writer lock (target.lock in .quarn-software), or the records
// store's lock as a writer. A run that meets it before it holds the prefix itself is refused
// at once, changing nothing, with another_run_changing (core/fs/another_run.hpp); what it met (a pending operation, a
// half-made name, records it could not read) belongs to that run and is not described as
// anything to recover. What no live process holds keeps its own answer.

#include <optional>
#include <string>

#include "core/error/provider_error.hpp"

namespace vss::core::software {

// A live process other than this one holds the writer lock of the prefix
// (lock_held_by_another_process). A probe that cannot tell answers false: the caller's own
// answer stands.
bool prefix_changing_now(const std::string& prefix_path);
// The process holding that lock, where the system tells it (lock_holder).
std::optional<int> prefix_lock_holder(const std::string& prefix_path);

// For a run that holds nothing of the prefix yet: the error it met, or another_run_changing
// naming `named_prefix` where the error is a lock another process holds (the writer lock,
// or the records store's lock), or where it is a refusal a run meets while another one
// changes the prefix (recovery_required, state_unavailable) and a live process holds the
// writer lock of `locked_prefix` (the prefix, or the stage a new prefix is made in).
ProviderError unless_another_run(ProviderError error, const std::string& locked_prefix,
                                 const std::string& named_prefix);
inline ProviderError unless_another_run(ProviderError error, const std::string& prefix_path) {
    return unless_another_run(std::move(error), prefix_path, prefix_path);
}

}  // namespace vss::core::software
