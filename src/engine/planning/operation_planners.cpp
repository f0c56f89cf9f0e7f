#include "engine/planning/operation_planners.hpp"

#include "core/descriptor/harness_descriptor.hpp"
#include "engine/apply/maintenance_driver.hpp"
#include "engine/executor/missing_service.hpp"

namespace vss::engine {

std::string backup_effect_line(const std::string& target_text) {
    return "capture " + target_text + " into a new backup slot";
}

std::vector<std::string> whole_entries_notice() {
    std::string names;
    for (std::string_view name : core::harness_descriptor().managed_names) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return {"these entries go whole, not file by file: " + names,
            "whatever else is in them goes too -- your own keys in a file it names, your own files in a directory it "
            "names -- and the backup slot holds it"};
}

core::WireResult<RemoveEffects> plan_remove_effects(const protocol::PlanRequest& request) {
    if (request.bundle) return missing_service("plan-operation", "the bundle planner of a remove that keeps files");
    return RemoveEffects{{"capture the current target before removing", std::string(RECORDED_FILES_ONLY)}, {}};
}

core::WireRefusal software_prefix_required_error() {
    return core::WireRefusal::refusal(core::ProviderErrorCode::provider_unavailable,
                                      "software operations require an absolute --prefix, separate from --target");
}

}  // namespace vss::engine
