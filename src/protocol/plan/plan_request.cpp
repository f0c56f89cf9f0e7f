/*
 * Reads the plan options from a flag map into a PlanRequest, one option after another. The first
 * failing step returns its refusal through VSS_TRY, so the order of the statements decides which
 * fault is reported.
 */
#include "protocol/plan/plan_request.hpp"

#include "protocol/argv/option_readers.hpp"

namespace vss::protocol {

core::WireResult<PlanRequest> parse_plan_operation_args(ProviderFlagMap& map) {
    PlanRequest request;
    VSS_TRY(std::string operation, require_option(map, "--operation"));
    // An unknown operation is refused before the other options are looked at, so it wins over a
    // missing release digest.
    auto kind = parse_operation_kind(operation);
    if (!kind) {
        return core::refuse(core::ProviderErrorCode::unsupported_operation,
                            operation + " is not an operation this protocol defines");
    }
    request.operation = *kind;
    VSS_TRY(request.provider_release_digest, require_option(map, "--provider-release-digest"));
    VSS_TRY(request.operation_id, require_option(map, "--operation-id"));
    VSS_TRY(request.expires_at, require_option(map, "--expires-at"));
    // These four are optional: their absence is not refused here but carried on in the request.
    request.backup_ref = argv_take_value(map, "--backup-ref");
    request.capture_mode = argv_take_value(map, "--capture-mode");
    request.recovery_mode = argv_take_value(map, "--recovery-mode");
    request.permission_profile = argv_take_value(map, "--permission-profile");
    VSS_TRY(request.bundle, parse_bundle_options(map));
    VSS_TRY(request.prefix, parse_prefix_option(map));
    request.software_version = argv_take_value(map, "--software-version");
    VSS_TRY(request.target_scope, parse_target_scope_arg(map));
    request.instruction_section = argv_take_value(map, "--instruction-section");
    return request;
}

}  // namespace vss::protocol
