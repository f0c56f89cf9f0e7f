/*
 * Turns a status request into a measured report through a chain of reads, each feeding the next:
 * the located target leads to the provider state, that to the scope and path list, and those to
 * the digest. The first step that refuses ends the chain with its own refusal.
 */
#include "engine/status/status_command.hpp"

#include "core/descriptor/harness_descriptor.hpp"
#include "core/state/journal.hpp"
#include "core/state/provider_state.hpp"
#include "engine/state/managed_scope.hpp"
#include "engine/state/target_measurement.hpp"
#include "engine/state/target_state_dir.hpp"
#include "engine/status/status_report.hpp"

namespace vss::engine {

core::WireResult<StatusReport> measure_status(const protocol::StatusRequest& request) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(TargetBackups located, target_backups_path(request.target));
    std::optional<core::TargetScope> scope = request.target_scope;
    // An empty optional compares unequal to project, so a request without a scope passes. A scope
    // taken from the recorded state further down is not tested here.
    if (scope == core::TargetScope::project) {
        return core::refuse(core::ProviderErrorCode::unsupported_operation,
                            "--target-scope " + std::string(core::target_scope_name(*scope)) +
                                " names a target this provider publishes no projection profile for");
    }
    // One reading of the provider state gives the scope, the recorded paths and the report.
    VSS_TRY(core::ProviderStateLoad load,
            core::to_wire(core::read_provider_state(located.target.path, d.provider_state_file_name)));
    // A scope named in the request wins over the recorded one.
    if (!scope) scope = recorded_scope(d, load);
    // The recorded list itself when there is one, not a copy of its thousands of paths.
    std::vector<std::string> unrecorded;
    if (!load.is_present()) {
        VSS_TRY(unrecorded, core::recorded_written_paths(d, located.target.path, scope, load));
    }
    // `written` refers to the list inside `load` or to `unrecorded`, so both must stay alive and
    // unchanged until the digest is measured.
    const std::vector<std::string>& written = load.is_present() ? load.state().written_paths : unrecorded;
    VSS_TRY(std::string digest, measure_target_digest(located.target, written));
    VSS_TRY(std::optional<core::Journal> journal, core::to_wire(core::read_journal(located.target.state_dir())));
    return gather_status_report(located.target, located.pool, load, digest, journal, scope);
}

}  // namespace vss::engine
