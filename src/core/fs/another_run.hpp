#pragma once
// What a run is told of another run of this program changing the same target or prefix:
// when the other holds its lock, and in place of recovery advice where a report or a
// refusal meets an operation that run is carrying out (it is that run's to finish).

#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"

namespace vss::core {

// "another vesk-setup-system run is changing {place} right now; run this again when it
// ends", `place` being the target or prefix as the reports name it.
std::string another_run_changing_text(std::string_view place);

// That text as a refusal (lock_unavailable).
ProviderError another_run_changing(std::string_view place);

}  // namespace vss::core
