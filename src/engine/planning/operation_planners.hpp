#pragma once
// The per-operation planners of install, replace, backup, reset and remove: the effect
// lines each plan carries and, for a remove, the per-path end states it binds. A bundle
// named by the request is validated against its claim here, afresh on every plan;
// nothing here writes or locks.

#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "engine/bundle/bundle_validation.hpp"
#include "protocol/plan/plan.hpp"
#include "protocol/plan/plan_request.hpp"

namespace vss::engine {

// Install and replace, planned alike from the bundle the request names, validated for the
// requested scope. An ordinary plan refuses a bundle that assembles contributions and
// captures a backup first; then the recorded-files line, "write the {} declared files over
// the entries this provider owns" and one "write {}" line for each of the first 16 paths
// in byte order. Refusals: "{} arrives as a bundle, and none was named"
// (unsupported_bundle_format), the bundle validation's, "assembled contributions require
// explicit forward configuration recovery" (unsupported_operation). A forward plan is
// planned by plan_forward_install_effects instead.
core::WireResult<std::vector<std::string>> plan_install_effects(const core::CanonicalTarget& target,
                                                                const protocol::PlanRequest& request);

// The lines an install or replace of `bundle` is planned with: `first`, the recorded-files
// line, "write the {} declared files over the entries this provider owns" and one
// "write {}" line for each of the first 16 paths in byte order.
std::vector<std::string> bundle_write_effects(std::string first, const ValidatedBundle& bundle);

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
// and the recorded-files line. Without a bundle it binds no end states. With one (whose
// files are to stay behind), validated for the requested scope and free of
// contributions, it binds a "removed" end state for each recorded path the bundle does
// not carry, in recorded order, then a "final_bytes" end state for each bundle file in
// path order, with member "files/" + path and the file table's digest and length.
// `recorded` is the provider state's recorded written paths for the scope.
core::WireResult<RemoveEffects> plan_remove_effects(const protocol::PlanRequest& request,
                                                    const std::vector<std::string>& recorded);

// "software operations require an absolute --prefix, separate from --target"
// (provider_unavailable).
core::WireRefusal software_prefix_required_error();

}  // namespace vss::engine
