/*
 * Works out what a forward plan would leave at the target and puts it into effect lines. Both
 * planners go through the same dry run, which gathers ownership and recorded paths and derives an
 * end state; only the presence of a bundle tells them apart. That end state then goes to
 * forward_effects, which depends on its arguments alone, so equal end states and bundles give
 * equal lines.
 */
#include "engine/planning/forward_planning.hpp"

#include <optional>
#include <utility>

#include "core/state/provider_state.hpp"
#include "engine/capture/capture_steps.hpp"
#include "engine/forward/recorded_ownership.hpp"
#include "engine/planning/operation_planners.hpp"

namespace vss::engine {

namespace {

// Each step can refuse, and the first refusal ends the run before a later step reads anything.
// Without a bundle the end state is derived as a withdrawal.
core::WireResult<ForwardEndState> dry_run(const core::CanonicalTarget& target, const protocol::PlanRequest& request,
                                          const std::optional<ValidatedBundle>& bundle) {
    const core::HarnessDescriptor& descriptor = core::harness_descriptor();
    const std::optional<core::TargetScope> scope = request.target_scope;
    VSS_TRY_VOID(check_foreign_configuration_home(descriptor, target.path, scope));
    // The loaded ownership is dropped here; the call stands for its refusals.
    VSS_TRY_VOID(load_forward_ownership(descriptor, target));
    VSS_TRY(std::vector<std::string> recorded, core::load_recorded_written_paths(descriptor, target.path, scope));
    std::optional<protocol::BundleClaim> claim;
    // The claim goes along only with a validated bundle, so the derivation gets both or neither.
    if (bundle) claim = request.bundle;
    return derive_forward_end_state(descriptor, target.path, planning_file_reader(target.path), claim, bundle, recorded,
                                    scope);
}

std::string kept_file_effect(const std::string& path) {
    return "keep " + path + " as it is and no longer record it: the record of what this provider owns in it is lost";
}

}  // namespace

core::WireResult<std::vector<std::string>> plan_forward_install_effects(const core::CanonicalTarget& target,
                                                                       const protocol::PlanRequest& request,
                                                                       const ValidatedBundle& bundle) {
    std::optional<ValidatedBundle> given(bundle);
    VSS_TRY(ForwardEndState end, dry_run(target, request, given));
    return forward_effects(given, end);
}

core::WireResult<std::vector<std::string>> plan_forward_remove_effects(const core::CanonicalTarget& target,
                                                                      const protocol::PlanRequest& request) {
    VSS_TRY(ForwardEndState end, dry_run(target, request, std::nullopt));
    return forward_effects(std::nullopt, end);
}

std::vector<std::string> forward_effects(const std::optional<ValidatedBundle>& bundle, const ForwardEndState& end) {
    if (bundle) {
        std::vector<std::string> effects = bundle_write_effects(
            "retain desired bytes until forward recovery completes; create no configuration backup", *bundle);
        // Kept lines follow the bundle's own lines here and are not merged by path as they are for
        // a remove.
        for (const std::string& path : end.kept) effects.push_back(kept_file_effect(path));
        return effects;
    }
    std::vector<std::string> effects = {"withdraw recorded configuration without creating a backup"};
    // Both lists are in path order: merged, every governed path has its line in order.
    auto kept = end.kept.begin();
    for (const core::forward::ForwardChange& change : end.changes) {
        // Kept paths that sort before this change come first. With kept b and d and changes a and
        // c, the loop gives a, then b and c, and the loop after it adds d.
        for (; kept != end.kept.end() && *kept < change.path; ++kept) effects.push_back(kept_file_effect(*kept));
        effects.push_back(change.after ? "withdraw owned content and retain the remaining bytes at " + change.path
                                       : "remove the recorded file " + change.path);
    }
    // Takes the kept paths that sort after the last change, or the whole list when there are no
    // changes.
    for (; kept != end.kept.end(); ++kept) effects.push_back(kept_file_effect(*kept));
    return effects;
}

}  // namespace vss::engine
