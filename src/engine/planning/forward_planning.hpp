#pragma once
// The dry runs of forward configuration at planning: a plan with recovery_mode "forward"
// is refused when its apply would be. Both derive the forward end state exactly as the
// apply does, reading each file beneath the target with the target directory's identity
// confirmed around the read, and then discard it; nothing is recorded, written or locked.

#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "engine/bundle/bundle_validation.hpp"
#include "protocol/plan/plan_request.hpp"

namespace vss::engine {

// Install and replace: the foreign-home check, the recorded ownership and the recorded
// written paths for the requested scope, then the end state of the validated bundle;
// the first refusal is returned.
core::WireResult<void> forward_install_dry_run(const core::CanonicalTarget& target, const protocol::PlanRequest& request,
                                               const ValidatedBundle& bundle);

// A forward remove (no bundle): the same checks and the end state without a bundle.
// Effect lines: "withdraw recorded configuration without creating a backup", then per
// change in path order "withdraw owned content and retain the remaining bytes at {}" when
// it keeps content, else "remove the recorded file {}".
core::WireResult<std::vector<std::string>> plan_forward_remove_effects(const core::CanonicalTarget& target,
                                                                      const protocol::PlanRequest& request);

}  // namespace vss::engine
