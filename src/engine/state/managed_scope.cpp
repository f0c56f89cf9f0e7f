/*
 * Derives the scope a target is managed under by matching the ownership names in its provider
 * state against the profiles of the harness descriptor, and refuses a request that names another
 * scope. The scope is thus inferred from the names on each call, not read from a field. Callers
 * that already hold a loaded state use the overloads taking it, which read nothing; the others
 * load it first and then follow the same path.
 */
#include "engine/state/managed_scope.hpp"

#include <algorithm>

#include "core/state/provider_state.hpp"

namespace vss::engine {

namespace {

core::WireResult<core::ProviderStateLoad> read_state(const std::string& target) {
    return core::to_wire(core::read_provider_state(target, core::harness_descriptor().provider_state_file_name));
}

}  // namespace

// The file name comes from the descriptor passed in, not from harness_descriptor() as in
// read_state, so that the state and the profiles it is matched with belong to one descriptor.
core::WireResult<std::optional<core::TargetScope>> read_target_provider_state(const core::HarnessDescriptor& descriptor,
                                                                              const std::string& target) {
    VSS_TRY(core::ProviderStateLoad load,
            core::to_wire(core::read_provider_state(target, descriptor.provider_state_file_name)));
    return recorded_scope(descriptor, load);
}

std::optional<core::TargetScope> recorded_scope(const core::HarnessDescriptor& descriptor,
                                                const core::ProviderStateLoad& load) {
    // This test has to stay ahead of the state() call below, which needs a present state.
    if (!load.is_present()) return std::nullopt;
    const std::vector<std::string>& owned = load.state().native_ownership;
    for (const core::ScopedProfileRow& row : descriptor.scoped_profiles) {
        const bool all_owned = std::all_of(row.roots.begin(), row.roots.end(), [&](std::string_view root) {
            return std::find(owned.begin(), owned.end(), root) != owned.end();
        });
        // Equal sizes are needed beside `all_owned`: a profile with roots a and b is fully
        // contained in the owned names a, b and c, but 2 against 3 rules it out.
        if (row.roots.size() == owned.size() && all_owned) return row.scope;
    }
    return std::nullopt;
}

core::WireResult<void> check_managed_scope(const std::string& target, std::optional<core::TargetScope> requested) {
    VSS_TRY(core::ProviderStateLoad load, read_state(target));
    return check_managed_scope(target, requested, load);
}

core::WireResult<void> check_managed_scope(const std::string& target, std::optional<core::TargetScope> requested,
                                           const core::ProviderStateLoad& load) {
    const std::optional<core::TargetScope> recorded = recorded_scope(core::harness_descriptor(), load);
    // Two optionals are compared, so a request without a scope does not equal a recorded one and
    // is refused, named in the text as the global profile.
    if (!recorded || recorded == requested) return {};
    const std::string named = requested ? std::string(core::target_scope_name(*requested)) : "the global profile";
    return core::refuse(core::ProviderErrorCode::unsupported_operation,
                        target + " is managed under target_scope " + std::string(core::target_scope_name(*recorded)) +
                            ", and this plan names " + named +
                            "; a plan under another scope would measure another inventory, so name the scope the "
                            "target is managed under");
}

core::WireResult<bool> read_provider_state_if_present(const std::string& target) {
    VSS_TRY(core::ProviderStateLoad load, read_state(target));
    return load.is_present();
}

}  // namespace vss::engine
