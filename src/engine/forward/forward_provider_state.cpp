/*
 * Closes an open forward operation in two steps. First check_closing_files compares the provider
 * state file and the ledger with what the context recorded, and yields the observations their
 * replacements start from. Later build_forward_provider_state decodes the stored context, measures
 * the target, encodes both files in memory and passes them with the completion answer to the
 * finish step. The ClosingBefore from the first step is an input of the second, so the check has
 * to come first.
 */
#include "engine/forward/forward_provider_state.hpp"

#include <utility>

#include "core/forward/operation_steps.hpp"
#include "core/forward/transaction_directory.hpp"
#include "core/json/writer.hpp"
#include "core/state/provider_state.hpp"
#include "engine/apply/approved_plan.hpp"
#include "engine/apply/perform.hpp"
#include "engine/forward/contribution_value.hpp"
#include "engine/forward/forward_context.hpp"
#include "engine/forward/written_fields.hpp"
#include "engine/state/target_measurement.hpp"

namespace vss::engine {

namespace {

constexpr std::uint32_t STATE_FILE_MODE = 0600;

// Both closing files get their mode here, readable and writable by the owner alone. A failure to
// make the content comes back as a wire refusal for VSS_TRY to pass on.
core::WireResult<core::forward::ChangeContent> state_file_content(std::string bytes) {
    return core::to_wire(core::forward::make_change_content(std::move(bytes), STATE_FILE_MODE));
}

// Relative to the target, like the provider state file's name. The check and the closing change
// both build the path here, so they name the same file.
std::string ledger_path(const core::HarnessDescriptor& descriptor) {
    return std::string(descriptor.state_dir_name) + "/" + std::string(WRITTEN_FIELDS_FILE_NAME);
}

// One of the two files as found now: as recorded, or gone (the observation of its absence).
core::WireResult<Observation> closing_file_as_found(core::forward::ForwardSession& session, const std::string& path,
                                                    const Observation& recorded, const std::string& operation_id) {
    VSS_TRY(core::forward::TargetObservation seen,
            core::to_wire(core::forward::check_forward_target_file(session, path)));
    Observation found = seen.observation();
    // Hands back the recorded observation rather than the fresh one, so the closing change starts
    // from what the context holds.
    if (core::forward::unchanged_since_recorded(found, recorded)) return recorded;
    // A missing file is accepted only while its parent directories carry the recorded names;
    // otherwise its absence falls through to the refusal below, as changed bytes do.
    if (!found.file && core::forward::same_parent_names(found.parents, recorded.parents)) return found;
    return std::unexpected(
        core::refusal_from_provider_error(core::forward::changed_record_error(session, path, operation_id)));
}

}  // namespace

core::WireResult<ClosingBefore> check_closing_files(const core::HarnessDescriptor& descriptor,
                                                    core::forward::ForwardSession& session, const Context& context,
                                                    const std::string& operation_id) {
    ClosingBefore before;
    // The state file is looked at first, so when both files were changed the refusal names this
    // one.
    VSS_TRY(before.state, closing_file_as_found(session, std::string(descriptor.provider_state_file_name),
                                                context.state_before, operation_id));
    VSS_TRY(before.ledger,
            closing_file_as_found(session, ledger_path(descriptor), context.ledger_before, operation_id));
    return before;
}

core::json::Value forward_completion_answer(const ForwardBinding& binding, const std::string& identity_digest,
                                            const std::optional<std::string>& setup_id) {
    core::json::Value answer = core::json::Value::object();
    answer.insert("state", "verified");
    answer.insert("operation", binding.operation);
    answer.insert("plan_digest", binding.plan_digest);
    answer.insert("expected_target_digest", binding.expected_target_digest);
    answer.insert("target_identity_digest", identity_digest);
    answer.insert("backup_ref", nullptr);
    // An absent id still yields the member, as null. Both arms are spelled as Value because the
    // conditional needs one common type.
    answer.insert("setup_id", setup_id ? core::json::Value(*setup_id) : core::json::Value(nullptr));
    return answer;
}

core::WireResult<void> build_forward_provider_state(const core::HarnessDescriptor& descriptor,
                                                    core::forward::ForwardSession& session,
                                                    const ForwardBinding& binding,
                                                    const core::json::Value& stored_context,
                                                    const core::json::Value& plan, const ClosingBefore& before) {
    std::optional<Context> context = decode_forward_context(stored_context);
    if (!context) return binding_refusal();
    const core::CanonicalTarget& target = binding.canonical_target;
    // Measured from the target as it stands, over the paths the context lists as written, so the
    // operation's changes must already be in place. The same digest goes into the state record and
    // the answer.
    VSS_TRY(std::string identity, measure_target_digest(target, context->applied.written_paths));
    VSS_TRY(core::ProviderState state,
            record_applied_state(descriptor, target, plan, binding.plan_digest, read_plan_target_scope(plan),
                                 binding.expected_target_digest, identity, context->applied));

    // Encoded from the context's fields, not from the ledger on disk, so a ledger the user removed
    // is rebuilt in full.
    auto ledger_bytes = encode_written_fields(context->written_fields);
    if (!ledger_bytes) return binding_refusal();
    VSS_TRY(core::forward::ChangeContent ledger, state_file_content(std::move(*ledger_bytes)));
    auto state_json = core::provider_state_to_json(state);
    if (!state_json) return binding_refusal();
    VSS_TRY(core::forward::ChangeContent state_file, state_file_content(core::json::to_compact(*state_json)));

    std::vector<core::forward::ForwardChange> closing;
    // Each change pairs a path, the observation it starts from and the new content. The two
    // members of ClosingBefore share a type, so swapping them would still compile. The state file
    // is placed last, after the ledger.
    closing.push_back({ledger_path(descriptor), before.ledger, std::move(ledger)});
    closing.push_back({std::string(descriptor.provider_state_file_name), before.state, std::move(state_file)});
    const core::json::Value answer = forward_completion_answer(binding, identity, context->applied.setup_id);
    return core::to_wire(core::forward::finish_forward_operation(session, admission_of(binding), closing, answer));
}

}  // namespace vss::engine
