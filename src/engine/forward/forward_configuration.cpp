/*
 * Carries one forward request from its bound plan to a recorded answer, or cancels it. Both
 * entries bind the plan and open the store first, then work on one Bound, whose session is the
 * state they share with the store. run_forward_configuration asks the store how far the request
 * has got and enters the sequence at that point: admit, mark applying, carry the changes, add the
 * provider state, carry again, complete. It classifies the request anew after admission and after
 * marking, because the earlier result no longer describes it. A refusal returns at once, and the
 * recorded phase lets the same request continue later.
 */
#include "engine/forward/forward_configuration.hpp"

#include <utility>

#include "core/forward/operation_steps.hpp"
#include "core/forward/transaction_directory.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/sys.hpp"
#include "engine/apply/approved_plan.hpp"
#include "engine/capture/capture_steps.hpp"
#include "engine/forward/applied_record.hpp"
#include "engine/forward/contribution_value.hpp"
#include "engine/forward/forward_binding.hpp"
#include "engine/forward/forward_end_state.hpp"
#include "engine/forward/forward_provider_state.hpp"
#include "engine/forward/forward_remake.hpp"
#include "engine/forward/recorded_ownership.hpp"
#include "engine/planning/forward_planning.hpp"
#include "engine/state/managed_scope.hpp"
#include "engine/state/target_measurement.hpp"
#include "protocol/plan/plan_expiry.hpp"

namespace vss::engine {

namespace {

using core::forward::ForwardSession;
using core::forward::RequestClass;
using core::forward::RequestClassKind;
using core::json::Value;
using core::to_wire;

// The session is held by value, so an early return from an entry destroys it together with the
// binding it was opened for.
struct Bound {
    ForwardBinding binding;
    core::forward::Admission admission;
    ForwardSession session;
};

// The plan is proven before the store is opened, so one that does not bind never gets as far as
// the store or its lock.
core::WireResult<Bound> bind_and_open(const core::HarnessDescriptor& descriptor, const std::string& target_text,
                                      const Value& plan, const std::string& plan_digest,
                                      const std::string& provider_release_digest,
                                      const std::optional<protocol::BundleClaim>& claim) {
    VSS_TRY(ForwardBinding binding,
            build_forward_plan(descriptor, target_text, plan, plan_digest, provider_release_digest, claim));
    VSS_TRY(ForwardSession session,
            to_wire(core::forward::open_forward_store(binding.canonical_target, descriptor.state_dir_name)));
    // Taken while the binding is still whole; the next line moves it away.
    core::forward::Admission admission = admission_of(binding);
    return Bound{std::move(binding), std::move(admission), std::move(session)};
}

// The checks of a new operation, then its end state recorded: as prepared (whose answer
// is returned) or as applying (none: the caller carries it on).
core::WireResult<std::optional<Value>> admit_new_operation(const core::HarnessDescriptor& descriptor, Bound& bound,
                                                           const Value& plan,
                                                           const std::optional<protocol::BundleClaim>& claim,
                                                           bool prepare) {
    const core::CanonicalTarget& target = bound.binding.canonical_target;
    const std::optional<core::TargetScope> scope = read_plan_target_scope(plan);
    // Only a request the store has not recorded comes here, so this check stops a new operation
    // and is not repeated when a recorded one is resumed.
    VSS_TRY_VOID(protocol::check_plan_expiry(plan, core::sys::realtime_now().tv_sec));
    std::optional<ValidatedBundle> bundle;
    if (claim) {
        VSS_TRY(bundle, validate_bundle_v2(descriptor, *claim, requested_scope_of(scope)));
    }
    VSS_TRY_VOID(check_managed_scope(target.path, scope));
    VSS_TRY_VOID(check_foreign_configuration_home(descriptor, target.path, scope));
    // Called only for its refusal, the loaded ownership being dropped: a ledger that does not load
    // stops the operation before anything is recorded.
    VSS_TRY_VOID(load_forward_ownership(descriptor, target));
    VSS_TRY(std::vector<std::string> recorded, core::load_recorded_written_paths(descriptor, target.path, scope));
    // The measurement depends on the paths recorded as written, so they are loaded first. A digest
    // other than the plan's means the target is no longer in the state the plan was made for.
    VSS_TRY(std::string measured, measure_target_digest(target, recorded));
    if (measured != bound.binding.expected_target_digest) return binding_refusal();
    VSS_TRY(ForwardEndState end, compute_forward_end_state(descriptor, bound.session, claim, bundle, recorded, scope));
    // Only what the plan was approved with is carried out: an end state whose lines are
    // not the plan's (a ledger or provider state changed since planning) is refused.
    const Value* effects = plan.find("effects");
    // The arrays must match as a whole, so the same lines in another order are refused too.
    if (effects == nullptr || *effects != core::json::string_array(forward_effects(bundle, end))) {
        return binding_refusal();
    }
    // The context is stored with the operation, and later phases decode it from there. Deriving
    // the end state again would not do, since by then the operation may have changed the files it
    // was derived from.
    const Value context = encode_forward_context(end.context());
    if (prepare) {
        VSS_TRY(Value answer, to_wire(core::forward::admit_forward_operation(bound.session, bound.admission,
                                                                             end.changes, context)));
        return std::optional<Value>(std::move(answer));
    }
    VSS_TRY_VOID(to_wire(
        core::forward::record_forward_operation(bound.session, bound.admission, context, end.changes, false)));
    // An empty optional is success without an answer: the caller classifies again and goes on.
    return std::optional<Value>();
}

// The completed row's record of what the operation applied (applied_record.hpp), with the
// keys its context says it owns.
Value record_what_was_applied(const Value& row_context, std::span<const core::forward::ForwardChange> changes) {
    // The function returns a plain Value and so cannot refuse; a context that does not decode
    // gives an empty record instead.
    std::optional<Context> context = decode_forward_context(row_context);
    return context ? applied_context(changes, context->written_fields) : Value::object();
}

core::WireResult<RequestClass> classify(Bound& bound) {
    return to_wire(core::forward::classify_forward_request(bound.session, bound.admission));
}

}  // namespace

// The switch answers, refuses or breaks, and a break leads into the phases below. A prepared
// operation goes through marking, carrying, provider state, carrying and completion; an applying
// one skips the marking; a finishing one only carries its last changes and completes.
core::WireResult<Value> run_forward_configuration(const core::HarnessDescriptor& descriptor,
                                                  const std::string& target_text, const Value& plan,
                                                  const std::string& plan_digest,
                                                  const std::string& provider_release_digest,
                                                  const std::optional<protocol::BundleClaim>& claim, bool prepare) {
    VSS_TRY(Bound bound, bind_and_open(descriptor, target_text, plan, plan_digest, provider_release_digest, claim));
    VSS_TRY(RequestClass found, classify(bound));
    // A governed file the user changed before the operation wrote it is written over as it
    // is now, as a plan over it would be.
    ForwardRemaker remaking(descriptor, bound.session, claim, read_plan_target_scope(plan),
                                  bound.admission.operation_id);
    // This pointer comes from remaking, which therefore stays in scope until the last store call
    // that is given it. The results of those calls go through remaking.answer, where the other
    // store calls use to_wire.
    const core::forward::ChangeRemaker* remake = remaking.remaker();
    switch (found.kind) {
        // Both entries get the recorded answer, and no phase is run again.
        case RequestClassKind::completed: return std::move(*found.outcome);
        case RequestClassKind::cancelled:
            return core::refuse(core::ProviderErrorCode::stale, "the exact forward configuration operation was cancelled");
        case RequestClassKind::prepared:
            if (prepare) {
                return remaking.answer(core::forward::prepare_forward_operation(bound.session, bound.admission, remake));
            }
            break;
        case RequestClassKind::applying:
        case RequestClassKind::finishing:
            if (prepare) return binding_refusal();
            break;
        case RequestClassKind::fresh: {
            VSS_TRY(std::optional<Value> prepared, admit_new_operation(descriptor, bound, plan, claim, prepare));
            // Only the prepare entry gets a value here. The direct entry has just recorded the
            // operation, while found still says fresh, so it must classify again before going on.
            if (prepared) return std::move(*prepared);
            VSS_TRY(found, classify(bound));
            break;
        }
    }
    // Filled for a prepared or applying operation and read only in the applying branch below,
    // which a finishing one does not enter.
    ClosingBefore closing_before;
    if (found.kind == RequestClassKind::prepared || found.kind == RequestClassKind::applying) {
        // Checked before a prepared operation is marked applying: one refused here has
        // still changed nothing and can still be cancelled.
        std::optional<Context> context = decode_forward_context(found.row->context);
        if (!context) return binding_refusal();
        VSS_TRY(closing_before, check_closing_files(descriptor, bound.session, *context, bound.admission.operation_id));
    } else if (found.kind != RequestClassKind::finishing) {
        // This also catches a second classification that came back as fresh, completed or
        // cancelled, which the switch no longer sees.
        return binding_refusal();
    }
    if (found.kind == RequestClassKind::prepared) {
        VSS_TRY_VOID(remaking.answer(core::forward::mark_operation_applying(bound.session, bound.admission, remake)));
        // The provider state is built from the context in found.row, so the row must be the one
        // that stands after the marking.
        VSS_TRY(found, classify(bound));
        if (found.kind != RequestClassKind::applying) return binding_refusal();
    }
    // For an applying operation this carries the configuration changes, so they are in place
    // before the provider state is written. A finishing one already has its last changes recorded,
    // and this pass carries those.
    VSS_TRY_VOID(remaking.answer(core::forward::read_transaction_directory(bound.session, bound.admission, remake)));
    if (found.kind == RequestClassKind::applying) {
        VSS_TRY_VOID(build_forward_provider_state(descriptor, bound.session, bound.binding, found.row->context, plan,
                                                  closing_before));
        // The step above added the provider state file and the ledger as further changes, and this
        // second pass carries them out. No remaker is given, so a file among them that holds other
        // bytes stops the operation and is not written over.
        VSS_TRY_VOID(to_wire(core::forward::read_transaction_directory(bound.session, bound.admission)));
    }
    VSS_TRY(Value answer, to_wire(core::forward::complete_forward_operation(bound.session, bound.admission,
                                                                            record_what_was_applied)));
    // Closed explicitly once the completion is recorded; the early returns above leave the release
    // to the destruction of bound.
    core::forward::close_target_session(bound.session);
    return answer;
}

// The plan is bound in full first, so one that does not bind cannot cancel anything. Whether the
// recorded phase still allows it is decided by the store, as nothing is classified here.
// check_plan_expiry is not called on this path.
core::WireResult<Value> cancel_forward_operation(const core::HarnessDescriptor& descriptor,
                                                 const std::string& target_text, const Value& plan,
                                                 const std::string& plan_digest,
                                                 const std::string& provider_release_digest,
                                                 const std::optional<protocol::BundleClaim>& claim) {
    VSS_TRY(Bound bound, bind_and_open(descriptor, target_text, plan, plan_digest, provider_release_digest, claim));
    VSS_TRY(Value answer, to_wire(core::forward::cancel_recorded_operation(bound.session, bound.admission)));
    core::forward::close_target_session(bound.session);
    return answer;
}

}  // namespace vss::engine
