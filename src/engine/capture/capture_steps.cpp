#include "engine/capture/capture_steps.hpp"

#include "core/state/provider_state.hpp"

namespace vss::engine {

namespace {

core::WireResult<core::ProviderStateLoad> read_state(const std::string& target) {
    return core::to_wire(core::read_provider_state(target, core::harness_descriptor().provider_state_file_name));
}

}  // namespace

core::WireResult<PriorSetupSummary> read_prior_setup_summary(const std::string& target) {
    VSS_TRY(core::ProviderStateLoad load, read_state(target));
    if (!load.is_present()) return PriorSetupSummary{};
    const core::ProviderState& state = load.state();
    return PriorSetupSummary{state.setup_stable_id, state.setup_definition_digest, state.written_paths};
}

core::WireResult<void> check_foreign_configuration_home(const core::HarnessDescriptor&, const std::string&,
                                                        std::optional<core::TargetScope>) {
    return {};
}

core::WireResult<void> check_removal_state_readable(const std::string& target, ApplyAction action) {
    if (action != ApplyAction::remove_leaving_no_bytes && action != ApplyAction::remove_keeping_final_bytes) return {};
    VSS_TRY_VOID(read_state(target));
    return {};
}

void assign_optional_string(std::optional<std::string>& slot, const std::optional<std::string>& text) {
    if (!text) {
        slot.reset();
    } else if (slot) {
        slot->assign(*text);
    } else {
        slot.emplace(*text);
    }
}

}  // namespace vss::engine
