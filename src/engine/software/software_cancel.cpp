#include "engine/software/software_cancel.hpp"

#include "core/descriptor/harness_descriptor.hpp"
#include "core/software/bound_operation.hpp"
#include "core/software/copied_prefix.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_listing.hpp"
#include "core/software/software_error.hpp"
#include "core/software/step_runner.hpp"
#include "engine/software/software_apply.hpp"
#include "engine/software/software_download.hpp"

namespace vss::engine {

namespace {

namespace sw = core::software;
using core::ProviderErrorCode;
using core::json::Value;
using protocol::OperationKind;

// Records the request so that it can never take effect, or proves that it already cannot.
core::Result<void> finish_as_cancelled(const sw::PrefixMetadataLock& held, sw::SoftwareRequest request,
                                       const core::SoftwareRelease& release) {
    if (request.kind == sw::IntentKind::install || request.command != release.command ||
        request.version != release.version) {
        return sw::software_inconsistency_into();
    }
    // The records are read as every request reads them: a store the others refuse is
    // refused here too, in their words, before anything is written into it.
    VSS_TRY_VOID(sw::list_prefix(held.prefix_path, release.command));
    VSS_TRY(core::sys::UniqueFd prefix, sw::open_prefix_directory(held.prefix_path));
    // A plan made again for the pending operation cancels it as its own plan would.
    VSS_TRY_VOID(sw::adopt_remade_plan(prefix.get(), request));
    VSS_TRY_VOID(sw::recorded_operation_state(held, request));
    VSS_TRY(std::optional<sw::BoundOperation> bound, sw::load_bound_operation(held, request));
    if (!bound) {
        VSS_TRY(sw::Intent intent, sw::bind_software_scope(prefix.get(), held.prefix_path, request, release, std::nullopt));
        VSS_TRY_VOID(sw::open_software_prefix(held));
        return sw::insert_finished_operation(prefix.get(), intent);
    }
    const sw::Intent& intent = bound->intent;
    if (intent.control != sw::SOFTWARE_CONTROL_NAME || intent.allocation) return sw::software_inconsistency_into();
    if (bound->outcome) {
        if (std::holds_alternative<sw::OutcomeCancelled>(*bound->outcome)) return {};
        return sw::software_inconsistency_into();
    }
    // An update stopped before its new tree took the version's name has changed nothing but
    // its stage, which goes. A run the system refused at its first change leaves its record
    // and nothing else: the cancellation ends it with the record, in one transaction.
    VSS_TRY_VOID(sw::undo_unpromoted_installation(held, request));
    VSS_TRY(std::optional<sw::SoftwareRecordKey> unacted, sw::unacted_operation_record(held, request));
    VSS_TRY_VOID(unacted ? sw::check_initial_digest(intent, held) : sw::check_scope_unchanged(intent, held));
    if (intent.bin_was_absent) {
        // An empty bin made since admission leaves the scope digest as it was.
        VSS_TRY(sw::ChildKind bin, sw::child_kind(prefix.get(), "bin"));
        if (bin == sw::ChildKind::directory) return sw::software_inconsistency_into();
    }
    return sw::complete_software_operation(prefix.get(), request.binding, unacted, sw::OutcomeCancelled{});
}

}  // namespace

core::WireResult<Value> finish_software_operation(const SoftwarePlanFields& fields, std::size_t artifact_count) {
    std::optional<sw::IntentKind> kind;
    if (fields.operation == OperationKind::software_update) kind = sw::IntentKind::update;
    if (fields.operation == OperationKind::software_remove) kind = sw::IntentKind::remove;
    if (!kind) {
        return core::refuse(ProviderErrorCode::unsupported_operation,
                            "software cancellation requires an exact update or removal plan");
    }
    if (artifact_count != 0) {
        return core::refuse(ProviderErrorCode::unsupported_operation, "software cancellation takes no downloaded artifact");
    }
    VSS_TRY(core::SoftwareRelease release,
            select_software_release(*core::harness_descriptor().releases, std::optional<std::string>(fields.version)));
    VSS_TRY(sw::SoftwareRequest request,
            core::to_wire(build_software_request(fields.operation_id, fields.plan_digest, release, *kind)));
    {
        const core::sys::HandOver owner = sw::hand_over_to_prefix_owner(fields.prefix);
        VSS_TRY_VOID(core::to_wire(sw::renew_copied_prefix(fields.prefix)));
        VSS_TRY(sw::PrefixMetadataLock held, core::to_wire(sw::open_software_metadata(fields.prefix)));
        VSS_TRY_VOID(core::to_wire(finish_as_cancelled(held, request, release)));
    }
    Value answer = Value::object();
    answer.insert("state", "cancelled");
    answer.insert("operation", std::string(protocol::operation_kind_name(fields.operation)));
    answer.insert("operation_id", fields.operation_id);
    answer.insert("command", std::string(release.command));
    answer.insert("version", std::string(release.version));
    answer.insert("software_changed", false);
    answer.insert("expected_software_digest", fields.expected_software_digest);
    return answer;
}

}  // namespace vss::engine
