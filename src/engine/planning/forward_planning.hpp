#pragma once
// The dry runs of forward configuration at planning: a plan with recovery_mode "forward"
// is refused when its apply would be. Both derive the forward end state exactly as the
// apply does, reading each file beneath the target with the target directory's identity
// confirmed around the read, and then discard it; nothing is recorded, written or locked.
//
// The effect lines of a forward plan come from that end state, and the apply derives them
// again from its own (forward_effects) and carries out the plan only while they are the
// same: a plan never does what its lines did not say.

#include <optional>
#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "engine/bundle/bundle_validation.hpp"
#include "engine/forward/forward_end_state.hpp"
#include "protocol/plan/plan_request.hpp"

namespace vss::engine {

// Install and replace: the foreign-home check, the recorded ownership and the recorded
// written paths for the requested scope, then the end state of the validated bundle; the
// first refusal is returned. The lines are forward_effects'.
core::WireResult<std::vector<std::string>> plan_forward_install_effects(const core::CanonicalTarget& target,
                                                                       const protocol::PlanRequest& request,
                                                                       const ValidatedBundle& bundle);

// A forward remove (no bundle): the same checks and the end state without a bundle; the
// lines are forward_effects'.
core::WireResult<std::vector<std::string>> plan_forward_remove_effects(const core::CanonicalTarget& target,
                                                                      const protocol::PlanRequest& request);

// The effect lines of a forward plan whose end state is `end`.
//   install, replace (a bundle): "retain desired bytes until forward recovery completes;
//     create no configuration backup" and the rest of bundle_write_effects, then a kept
//     line for each kept file in path order;
//   remove (none): "withdraw recorded configuration without creating a backup", then one
//     line per governed path in path order: "withdraw owned content and retain the
//     remaining bytes at {}" for a change that keeps content, "remove the recorded file
//     {}" for one that ends absent, the kept line for a kept file.
// The kept line: "keep {} as it is and no longer record it: the record of what this
// provider owns in it is lost".
std::vector<std::string> forward_effects(const std::optional<ValidatedBundle>& bundle, const ForwardEndState& end);

}  // namespace vss::engine
