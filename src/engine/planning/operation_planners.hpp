#pragma once
// The per-operation planners of backup, reset and remove: the effect lines each plan
// carries and, for a remove, the per-path end states it binds. They read at most the
// request; nothing here writes or locks.

#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "protocol/plan/plan.hpp"
#include "protocol/plan/plan_request.hpp"

namespace vss::engine {

// "capture {} into a new backup slot" (the canonical target path as text).
std::string backup_effect_line(const std::string& target_text);

// The two lines of a reset: the twelve managed names that go whole, and what else goes
// with them.
std::vector<std::string> whole_entries_notice();

struct RemoveEffects {
    std::vector<std::string> effects;
    std::vector<protocol::EndState> end_state;
};

// The ordinary remove (no recovery mode): "capture the current target before removing"
// and the recorded-files line, no end states. A remove that names a bundle (whose files
// are to stay behind) is planned with the bundle planner, which this build does not have
// yet: refused (provider_unavailable), naming it.
core::WireResult<RemoveEffects> plan_remove_effects(const protocol::PlanRequest& request);

// "software operations require an absolute --prefix, separate from --target"
// (provider_unavailable).
core::WireRefusal software_prefix_required_error();

}  // namespace vss::engine
