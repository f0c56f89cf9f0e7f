#include "engine/planning/software_planning.hpp"

#include "core/error/system_failure.hpp"
#include "core/fs/path.hpp"
#include "core/software/prefix_resolution.hpp"
#include "core/software/stage_digest.hpp"
#include "core/sys/sys.hpp"
#include "engine/planning/operation_planners.hpp"
#include "protocol/plan/plan_expiry.hpp"

namespace vss::engine {

namespace {

// A prefix not made yet is made in its parent, which the apply opens first.
core::WireResult<void> check_new_prefix_parent(const std::string& prefix) {
    auto st = core::sys::lstat(prefix);
    if (st || !st.error().not_found()) return {};
    const std::optional<std::string> parent = core::parent_path(prefix);
    if (!parent || parent->empty()) return {};
    auto opened = core::sys::open(*parent, O_PATH | O_DIRECTORY);
    if (opened || !opened.error().not_found()) return {};
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        core::system_failure_text("cannot open " + *parent, opened.error()) + "; create it first");
}

}  // namespace

core::WireResult<SoftwarePlan> plan_software_effects(const core::HarnessDescriptor& descriptor,
                                                     const protocol::PlanRequest& request) {
    if (!request.prefix) return std::unexpected(software_prefix_required_error());
    const std::string prefix = core::software::resolve_software_prefix(*request.prefix);
    // What the apply would refuse in the state read now is refused now, in its words: a plan
    // already expired, a new prefix whose parent is not there (the pending work of the
    // prefix is the description's to refuse, from its one reading of the records).
    if (const std::optional<std::int64_t> expiry = protocol::parse_expires_at(request.expires_at)) {
        VSS_TRY_VOID(protocol::check_expiry_passed(*expiry, core::sys::realtime_now().tv_sec));
    }
    VSS_TRY_VOID(check_new_prefix_parent(prefix));
    VSS_TRY(core::software::PrefixObservation first,
            core::to_wire(core::software::observe_software_prefix(prefix, descriptor.state_dir_name)));
    VSS_TRY(SoftwareDownloadDescription description,
            describe_software_download(*descriptor.releases, prefix, request.operation, request.software_version,
                                       request.operation_id));
    VSS_TRY(core::software::PrefixObservation second,
            core::to_wire(core::software::observe_software_prefix(prefix, descriptor.state_dir_name)));
    if (second.digest != first.digest) {
        return core::refuse(core::ProviderErrorCode::stale, "software prefix changed during planning");
    }
    return SoftwarePlan{prefix, std::move(first.digest), std::move(description)};
}

}  // namespace vss::engine
