#include "engine/software/software_apply.hpp"

#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"
#include "core/software/bound_operation.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_versions.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "core/sys/sys.hpp"
#include "engine/executor/missing_service.hpp"
#include "engine/software/software_admission_checks.hpp"
#include "engine/software/software_download.hpp"

namespace vss::engine {

namespace {

namespace sw = core::software;
using core::ProviderErrorCode;
using core::json::Value;
using protocol::OperationKind;

constexpr std::string_view COMMAND = "apply-operation";

std::optional<sw::IntentKind> intent_kind_of(OperationKind operation) {
    switch (operation) {
        case OperationKind::software_install: return sw::IntentKind::install;
        case OperationKind::software_update: return sw::IntentKind::update;
        case OperationKind::software_remove: return sw::IntentKind::remove;
        default: return std::nullopt;
    }
}

// What the operations table says of the request before anything is locked.
struct RecordedState {
    bool recorded = false;
    std::optional<sw::Outcome> outcome;  // present once finished
};

// The request's row in an existing prefix. A prefix that is not there yet records
// nothing this build could resume: its allocation stage is only ever made by admission.
core::Result<RecordedState> recorded_state_before_lock(const std::string& prefix_path,
                                                       const sw::SoftwareRequest& request) {
    auto st = core::sys::lstat(prefix_path);
    if (!st && st.error().not_found()) return RecordedState{};
    VSS_TRY_VOID(sw::check_operation_reference(request.binding));
    if (!sw::is_plain_name(request.command) || !sw::is_plain_name(request.version)) {
        return sw::software_inconsistency_into();
    }
    VSS_TRY(std::optional<core::sys::UniqueFd> prefix, sw::open_prefix_for_check(prefix_path));
    if (!prefix) return RecordedState{};
    VSS_TRY(std::optional<sw::SoftwareOperation> row, sw::load_software_operation(prefix->get(), request.binding));
    if (!row) return RecordedState{};
    VSS_TRY(sw::Identity identity, sw::read_fd_identity(prefix->get()));
    if (!sw::same_software_request(row->intent.intent, request) || row->intent.root_identity != identity) {
        return sw::software_inconsistency_into();
    }
    if (row->intent.allocation) VSS_TRY_VOID(sw::check_allocation_parent(*row->intent.allocation, prefix_path));
    return RecordedState{true, row->outcome};
}

// What installing the release's version would find: a version tree with a receipt must
// be exactly the receipt's, a receipt must have its tree, and a tree without a receipt
// must be observable, since installation decides its predecessor from them.
core::Result<void> check_installed_version(const std::string& prefix_path, const core::SoftwareRelease& release) {
    VSS_TRY(std::optional<core::sys::UniqueFd> prefix, sw::open_prefix_for_check(prefix_path));
    if (!prefix) return {};
    const std::string version(release.version);
    VSS_TRY(std::optional<core::sys::UniqueFd> tree, sw::open_child_directory(prefix->get(), version));
    VSS_TRY(std::optional<sw::Receipt> receipt, sw::read_software_record(prefix->get(), release.command, version));
    if (receipt && tree) return sw::verify_stage_identity(*receipt, tree->get());
    if (receipt) return sw::software_inconsistency_into();
    if (tree) VSS_TRY_VOID(sw::observe_stage_digest(tree->get()));
    return {};
}

// The checks an admitted operation would otherwise meet only after its row is recorded.
core::WireResult<void> check_before_admission(const SoftwarePlanFields& fields, const core::SoftwareRelease& release) {
    VSS_TRY_VOID(core::to_wire(sw::refuse_pending_software_operation(release.command, fields.prefix, std::nullopt)));
    if (fields.operation == OperationKind::software_update &&
        sw::list_prefix_versions(fields.prefix, release.command).versions.empty()) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "there is no installed software to update; use software_install");
    }
    if (fields.operation != OperationKind::software_remove) {
        VSS_TRY_VOID(core::to_wire(check_installed_version(fields.prefix, release)));
    }
    return {};
}

}  // namespace

core::Result<sw::SoftwareRequest> build_software_request(const std::string& operation_id, const std::string& plan_digest,
                                                         const core::SoftwareRelease& release, sw::IntentKind kind) {
    sw::SoftwareRequest request{sw::OperationReference{operation_id, plan_digest}, std::string(release.command),
                                std::string(release.version), kind};
    VSS_TRY_VOID(sw::check_operation_reference(request.binding));
    if (!sw::is_plain_name(request.command) || !sw::is_plain_name(request.version)) {
        return sw::software_inconsistency_into();
    }
    return request;
}

core::WireResult<Value> build_software_answer(const std::string& prefix, const core::SoftwareRelease& release,
                                              OperationKind operation, const sw::Outcome& outcome) {
    if (std::holds_alternative<sw::OutcomeCancelled>(outcome)) {
        return core::refuse(ProviderErrorCode::stale, "this exact software request was cancelled; no effect was made");
    }
    Value answer = Value::object();
    answer.insert("state", "verified");
    answer.insert("recovered", core::json::Array{});
    answer.insert("operation", std::string(protocol::operation_kind_name(operation)));
    answer.insert("command", std::string(release.command));
    answer.insert("version", std::string(release.version));
    if (const auto* installed = std::get_if<sw::OutcomeInstalled>(&outcome)) {
        const std::string entry_point = "bin/" + std::string(release.command);
        answer.insert("entry_point", entry_point);
        answer.insert("executable", core::join_path(prefix, entry_point));
        answer.insert("files", installed->files);
    } else {
        answer.insert("removed", std::get<sw::OutcomeRemoved>(outcome).removed);
    }
    return answer;
}

core::WireResult<Value> apply_software_operation(const std::string& target_text, const Value& plan,
                                                 const SoftwarePlanFields& fields,
                                                 const std::vector<std::string>& artifact_paths) {
    const core::HarnessDescriptor& descriptor = core::harness_descriptor();
    VSS_TRY(core::SoftwareRelease release,
            select_software_release(*descriptor.releases, std::optional<std::string>(fields.version)));
    const std::optional<sw::IntentKind> kind = intent_kind_of(fields.operation);
    if (!kind) return core::refuse(ProviderErrorCode::unsupported_operation, "not a software operation");
    if (fields.operation == OperationKind::software_remove) {
        VSS_TRY_VOID(check_software_artifact_platform(release, fields.operation, fields.artifacts, artifact_paths));
    }
    VSS_TRY(sw::SoftwareRequest request,
            core::to_wire(build_software_request(fields.operation_id, fields.plan_digest, release, *kind)));

    VSS_TRY(RecordedState state, core::to_wire(recorded_state_before_lock(fields.prefix, request)));
    if (state.outcome) return build_software_answer(fields.prefix, release, fields.operation, *state.outcome);
    if (state.recorded) return missing_service(COMMAND, "the software step runner to resume an admitted operation");

    VSS_TRY_VOID(admit_software_target(plan, descriptor, target_text, core::sys::realtime_now().tv_sec));
    std::optional<VerifiedSoftwareArtifact> artifact;
    if (fields.operation != OperationKind::software_remove) {
        VSS_TRY(artifact, check_software_artifact_platform(release, fields.operation, fields.artifacts, artifact_paths));
    }
    VSS_TRY_VOID(admit_software_prefix(fields.prefix, fields.expected_software_digest));
    VSS_TRY_VOID(check_before_admission(fields, release));

    // Admission is not taken here: an admitted operation that no step can carry out would
    // be left active and block every later plan for the prefix.
    if (fields.operation == OperationKind::software_remove) {
        return missing_service(COMMAND, "the software step runner and the removal transaction");
    }
    return missing_service(COMMAND,
                           "the exposure verification of the prefix's bin, artifact installation and the software "
                           "step runner");
}

}  // namespace vss::engine
