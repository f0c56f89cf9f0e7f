#include "engine/planning/forward_planning.hpp"

#include <optional>
#include <utility>

#include "core/state/provider_state.hpp"
#include "engine/capture/capture_steps.hpp"
#include "engine/forward/forward_end_state.hpp"
#include "engine/forward/recorded_ownership.hpp"

namespace vss::engine {

namespace {

core::WireResult<ForwardEndState> dry_run(const core::CanonicalTarget& target, const protocol::PlanRequest& request,
                                          const std::optional<ValidatedBundle>& bundle) {
    const core::HarnessDescriptor& descriptor = core::harness_descriptor();
    const std::optional<core::TargetScope> scope = request.target_scope;
    VSS_TRY_VOID(check_foreign_configuration_home(descriptor, target.path, scope));
    VSS_TRY_VOID(load_forward_ownership(descriptor, target));
    VSS_TRY(std::vector<std::string> recorded, core::load_recorded_written_paths(descriptor, target.path, scope));
    std::optional<protocol::BundleClaim> claim;
    if (bundle) claim = request.bundle;
    return derive_forward_end_state(descriptor, planning_file_reader(target.path), claim, bundle, recorded, scope);
}

}  // namespace

core::WireResult<void> forward_install_dry_run(const core::CanonicalTarget& target, const protocol::PlanRequest& request,
                                               const ValidatedBundle& bundle) {
    VSS_TRY_VOID(dry_run(target, request, bundle));
    return {};
}

core::WireResult<std::vector<std::string>> plan_forward_remove_effects(const core::CanonicalTarget& target,
                                                                      const protocol::PlanRequest& request) {
    VSS_TRY(ForwardEndState end, dry_run(target, request, std::nullopt));
    std::vector<std::string> effects = {"withdraw recorded configuration without creating a backup"};
    for (const core::forward::ForwardChange& change : end.changes) {
        effects.push_back(change.after ? "withdraw owned content and retain the remaining bytes at " + change.path
                                       : "remove the recorded file " + change.path);
    }
    return effects;
}

}  // namespace vss::engine
