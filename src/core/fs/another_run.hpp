#pragma once
// What a run is told of another run of this program changing the same target or prefix:
// when the other holds its lock, and in place of recovery advice where a report or a
// refusal meets an operation that run is carrying out (it is that run's to finish).

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"

namespace vss::core {

// "another vesk-setup-system run is changing {place} right now; run this again when it
// ends", `place` being the target or prefix as the reports name it. With the holder's
// process id where it is known: "another vesk-setup-system run (process {pid}) is
// changing …", so that a run stopped at a terminal can be found (a stopped job holds its
// lock until it is resumed or ended).
std::string another_run_changing_text(std::string_view place, std::optional<int> holder = std::nullopt);

// That text as a refusal (lock_unavailable).
ProviderError another_run_changing(std::string_view place, std::optional<int> holder = std::nullopt);

// The process holding the whole-file lock (the flock kind, which every holder of a target
// lock takes) on the file `lock_file` identifies, as /proc/locks names it. None where the
// system does not tell (no /proc, a holder in another process namespace, shown as 0), or
// tells of more than one process.
std::optional<int> flock_holder(const struct stat& lock_file);

// The holder as flock_holder finds it in the text of /proc/locks.
std::optional<int> flock_holder_in(std::string_view locks, const struct stat& lock_file);

}  // namespace vss::core
