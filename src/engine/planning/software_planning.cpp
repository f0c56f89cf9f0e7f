#include "engine/planning/software_planning.hpp"

#include "core/software/prefix_resolution.hpp"
#include "core/software/stage_digest.hpp"
#include "engine/planning/operation_planners.hpp"

namespace vss::engine {

core::WireResult<SoftwarePlan> plan_software_effects(const core::HarnessDescriptor& descriptor,
                                                     const protocol::PlanRequest& request) {
    if (!request.prefix) return std::unexpected(software_prefix_required_error());
    const std::string prefix = core::software::resolve_software_prefix(*request.prefix);
    VSS_TRY(core::software::PrefixObservation first,
            core::to_wire(core::software::observe_software_prefix(prefix, descriptor.state_dir_name)));
    VSS_TRY(SoftwareDownloadDescription description,
            describe_software_download(*descriptor.releases, prefix, request.operation, request.software_version));
    VSS_TRY(core::software::PrefixObservation second,
            core::to_wire(core::software::observe_software_prefix(prefix, descriptor.state_dir_name)));
    if (second.digest != first.digest) {
        return core::refuse(core::ProviderErrorCode::stale, "software prefix changed during planning");
    }
    return SoftwarePlan{prefix, std::move(first.digest), std::move(description)};
}

}  // namespace vss::engine
