/*
 * Reads an approved plan's JSON into an ApplyOperation and hands it to perform. apply_target_plan
 * settles the operation kind first, and read_action uses it to pick the reader that builds the
 * action. The readers that take a bundle also fill the Applied record inside the same
 * ApplyOperation, so the action and its record come from one bundle. They reach that bundle
 * through validate_for_plan, which compares the claim with the plan before the bundle is read. The
 * first refusal returns at once, so the order of the checks decides which message the caller sees.
 */
#include "engine/apply/approved_plan.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/fs/canonical_target.hpp"
#include "core/sys/sys.hpp"
#include "engine/apply/applied.hpp"
#include "engine/apply/apply_action.hpp"
#include "engine/apply/perform.hpp"
#include "engine/bundle/bundle_validation.hpp"
#include "engine/region/instruction_region.hpp"
#include "engine/state/target_state_dir.hpp"
#include "protocol/plan/end_state_reader.hpp"
#include "protocol/plan/plan_artifact.hpp"
#include "protocol/plan/plan_expiry.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::json::Value;
using protocol::OperationKind;

// Returning std::unexpected rather than a result lets functions with different value types return
// it directly: read_plan_end_state yields an action, apply_target_plan a JSON value.
std::unexpected<core::WireRefusal> unsupported(std::string detail) {
    return core::refuse(ProviderErrorCode::unsupported_operation, std::move(detail));
}

// The owned string lets callers join the name to message text with +.
std::string operation_name(OperationKind op) { return std::string(protocol::operation_kind_name(op)); }

// A plan that is not an object gives null, just as an object without the member does, so callers
// have one case to test before they dereference.
const Value* plan_member(const Value& plan, std::string_view name) {
    return plan.is_object() ? plan.find(name) : nullptr;
}

// A restore names its slot by a text; anything else restores the newest completed slot.
std::optional<std::string> read_plan_backup_ref(const Value& plan) {
    const Value* member = plan_member(plan, "backup_ref");
    // A value of another type counts as absent: a backup_ref of 7 gives none and is not refused
    // here.
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return *member->as_string();
}

core::WireResult<std::string> check_plan_instruction_path(const Value& plan) {
    VSS_TRY(std::string path, protocol::json_string_field(plan, "instruction_path"));
    // The comparison is on the exact text, so "./AGENTS.md" is refused although it would reach the
    // same file. The plan therefore cannot steer the edit to another path.
    if (path != INSTRUCTION_PATH) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "the plan artifact names instruction path " + path + ", not the " +
                                std::string(INSTRUCTION_PATH) + " this provider declares");
    }
    return path;
}

// What the plan saw of the instruction file. A missing file reads as empty text, so the digest
// alone could not tell it from an empty file; present does.
struct InstructionObservation {
    std::string digest;
    bool present = false;
};

core::WireResult<InstructionObservation> read_instruction_observation(const Value& plan) {
    VSS_TRY(std::string digest, protocol::json_string_field(plan, "instruction_observed_digest"));
    const Value* present = plan_member(plan, "instruction_observed_present");
    // This asks whether the member is a boolean, not whether it is true. A plan saying false
    // passes and yields present = false; a missing member or a text such as "false" is refused.
    if (present == nullptr || !present->as_bool()) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "the plan artifact has no instruction_observed_present");
    }
    return InstructionObservation{std::move(digest), *present->as_bool()};
}

// A remove that keeps final bytes uses this alone, so its record names the bundle but takes no
// setup id or version from it. Installs go through copy_bundle_fields_into_applied, which adds
// those.
void copy_claim_digests(Applied& applied, const protocol::BundleClaim& claim) {
    applied.bundle_format = claim.bundle_format;
    applied.bundle_digest = claim.bundle_digest;
    applied.artifact_digest = claim.artifact_digest;
}

void copy_bundle_fields_into_applied(Applied& applied, const protocol::BundleClaim& claim,
                                     const ValidatedBundle& bundle) {
    copy_claim_digests(applied, claim);
    // An empty passport field leaves the field of applied as it was instead of setting it to an
    // empty text.
    if (!bundle.passport_stable_id.empty()) applied.setup_id = bundle.passport_stable_id;
    if (!bundle.passport_version.empty()) applied.setup_version = bundle.passport_version;
}

// Keeps the order and the repeats of the report and drops entries without an id: "a", "", "a"
// gives "a", "a".
std::vector<std::string> collect_component_refs(const std::vector<protocol::ConversionEntry>& entries) {
    std::vector<std::string> refs;
    for (const protocol::ConversionEntry& entry : entries) {
        if (!entry.stable_id.empty()) refs.push_back(entry.stable_id);
    }
    return refs;
}

// The plan is bound to the bundle it was made for: the claim named now must be that one,
// member for member, before the bundle is read.
core::WireResult<ValidatedBundle> validate_for_plan(const Value& plan, const protocol::BundleClaim& claim) {
    const Value* bound = plan_member(plan, "bundle");
    // The claim is put into the JSON form of a plan's bundle member and the two are compared
    // whole. A plan without that member counts as a mismatch, so a bundle cannot be attached at
    // apply to a plan made without one.
    if (bound == nullptr || !(*bound == protocol::write_bundle_summary_fields(protocol::copy_plan_request_record(claim)))) {
        return core::refuse(ProviderErrorCode::stale,
                            "the bundle named at apply is not the bundle this plan was made for; no effect was made");
    }
    // Equal claims say nothing about the files as they are now, so the bundle is validated again
    // here. The scope comes from the plan, not from the claim.
    VSS_TRY(ValidatedBundle bundle, validate_bundle_v2(core::harness_descriptor(), claim,
                                                       requested_scope_of(read_plan_target_scope(plan))));
    // The manifest is a product of the validation, so this check can come only after it.
    VSS_TRY_VOID(reject_assembled_contributions(bundle.manifest));
    return bundle;
}

// Serves install and replace alike; op only changes the wording of the refusal. applied is written
// after the bundle has passed, so a refused bundle leaves nothing in it.
core::WireResult<PlannedAction> read_install_action(OperationKind op, const Value& plan,
                                                    const std::optional<protocol::BundleClaim>& claim,
                                                    Applied& applied) {
    if (!claim) {
        return core::refuse(ProviderErrorCode::unsupported_bundle_format,
                            operation_name(op) + " arrives as a bundle, and none was named");
    }
    VSS_TRY(ValidatedBundle bundle, validate_for_plan(plan, *claim));
    copy_bundle_fields_into_applied(applied, *claim, bundle);
    applied.component_refs = collect_component_refs(bundle.manifest.conversion_report.entries);
    return install_or_replace_action(BundleFiles{bundle.artifact, std::move(bundle.files)});
}

// The action of a remove: leaving no bytes, or keeping the final bytes its end states name,
// which the bundle named now must carry exactly.
core::WireResult<PlannedAction> read_plan_end_state(const Value& plan, const std::optional<protocol::BundleClaim>& claim,
                                                    Applied& applied) {
    std::vector<protocol::EndState> entries;
    if (const Value* member = plan_member(plan, "end_state")) {
        // An unreadable member is refused rather than treated as empty, because an empty list
        // below means a removal that leaves no bytes.
        auto decoded = protocol::decode_end_states(*member);
        if (!decoded) {
            return core::refuse(ProviderErrorCode::provider_unavailable,
                                "the approved plan's end_state member cannot be read: " + decoded.error());
        }
        entries = std::move(*decoded);
    }
    // The choice between the two removals rests on what is left after this filter. A plan whose
    // three entries all have other end states ends up empty and is handled like a plan with no
    // end_state at all.
    std::erase_if(entries, [](const protocol::EndState& e) { return e.end_state != protocol::END_STATE_FINAL_BYTES; });
    if (entries.empty()) {
        if (claim) {
            return unsupported("this remove plan leaves no bytes behind, so a bundle named at apply was never "
                               "authorized; plan the removal with the bundle");
        }
        return remove_leaving_no_bytes_action();
    }
    if (!claim) {
        return core::refuse(ProviderErrorCode::unsupported_bundle_format,
                            "this remove was planned with surviving bytes, and no bundle was named to carry them");
    }
    VSS_TRY(ValidatedBundle bundle, validate_for_plan(plan, *claim));
    for (const protocol::EndState& entry : entries) {
        const auto& table = bundle.manifest.files;
        auto file = std::find_if(table.begin(), table.end(),
                                 [&](const protocol::BundleFile& f) { return f.path == entry.path; });
        // The end test comes first so that file is not dereferenced when no path matched. The
        // digest, the length and the member name must then agree too: for path "docs/a.md" the
        // member has to be "files/docs/a.md".
        const bool carried = file != table.end() && entry.sha256 == file->digest &&
                             entry.byte_length == file->byte_length && entry.member == "files/" + entry.path;
        if (!carried) {
            return core::refuse(ProviderErrorCode::digest_mismatch,
                                "the plan leaves " + entry.path +
                                    " at bytes the bundle named for apply does not carry; no effect was made");
        }
    }
    // The loop shows that the planned files are in the bundle, not the reverse. With 2 planned
    // files and a bundle of 3, the loop passes, and the third would be written without having been
    // planned; the count stops that.
    if (entries.size() != bundle.files.size()) {
        return core::refuse(ProviderErrorCode::digest_mismatch,
                            "the plan leaves " + std::to_string(entries.size()) + " files behind and the bundle carries " +
                                std::to_string(bundle.files.size()) + "; no effect was made");
    }
    copy_claim_digests(applied, *claim);
    return remove_keeping_final_bytes_action(BundleFiles{bundle.artifact, std::move(bundle.files)});
}

// The observed digest and presence are not compared with the target here. They travel in the edit,
// and the comparison is made against the file during the apply.
core::WireResult<PlannedAction> read_instruction_action(OperationKind op, const Value& plan) {
    VSS_TRY(std::string path, check_plan_instruction_path(plan));
    VSS_TRY(std::string text, protocol::json_string_field(plan, "instruction_text"));
    VSS_TRY(InstructionObservation observed, read_instruction_observation(plan));
    InstructionEdit edit{std::move(path), std::move(text), std::move(observed.digest), observed.present};
    // Whatever is not a patch is taken as a detach, which holds because read_action sends only
    // those two kinds here.
    if (op == OperationKind::patch_instruction_region) return patch_instruction_region_action(std::move(edit));
    return detach_instruction_region_action(std::move(edit));
}

core::WireResult<PlannedAction> read_action(OperationKind op, const Value& plan,
                                            const std::optional<protocol::BundleClaim>& claim, Applied& applied) {
    switch (op) {
        case OperationKind::install:
        case OperationKind::replace: return read_install_action(op, plan, claim, applied);
        case OperationKind::backup: return backup_action();
        case OperationKind::restore: return restore_action(read_plan_backup_ref(plan));
        case OperationKind::remove: return read_plan_end_state(plan, claim, applied);
        case OperationKind::reset: return reset_action();
        case OperationKind::patch_instruction_region:
        case OperationKind::detach_instruction_region: return read_instruction_action(op, plan);
        // These are operations the protocol defines, so they parse, but they have no action here
        // and fall through to the refusal after the switch.
        case OperationKind::software_install:
        case OperationKind::software_update:
        case OperationKind::software_remove:
        case OperationKind::launch: break;
    }
    return unsupported(operation_name(op) + " is not declared by this provider");
}

}  // namespace

core::WireResult<OperationKind> read_plan_operation_kind(const Value& plan) {
    VSS_TRY(std::string name, protocol::json_string_field(plan, "operation"));
    auto kind = protocol::parse_operation_kind(name);
    if (!kind) {
        return core::refuse(ProviderErrorCode::unsupported_operation, name + " is not an operation this protocol defines");
    }
    return *kind;
}

std::optional<core::TargetScope> read_plan_target_scope(const Value& plan) {
    const Value* member = plan_member(plan, "target_scope");
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return core::target_scope_from_name(*member->as_string());
}

core::WireResult<Value> apply_target_plan(const std::string& target_text, const Value& plan,
                                          const std::string& plan_digest,
                                          const std::optional<protocol::BundleClaim>& bundle,
                                          const std::optional<std::string>& prefix) {
    VSS_TRY(OperationKind op, read_plan_operation_kind(plan));
    // Expiry is tested in whole seconds of the realtime clock, before the action is read, so an
    // expired plan is refused without its bundle being validated.
    VSS_TRY_VOID(protocol::check_plan_expiry(plan, core::sys::realtime_now().tv_sec));
    if (prefix) {
        return unsupported(operation_name(op) + " configures a target and installs no program, so --prefix " + *prefix +
                           " means nothing to it");
    }
    ApplyOperation operation;
    // operation.applied is filled by reference during this call, so for a bundle the record is
    // complete once the action has been returned.
    VSS_TRY(operation.action, read_action(op, plan, bundle, operation.applied));
    VSS_TRY(operation.operation_id, protocol::json_string_field(plan, "operation_id"));
    VSS_TRY(operation.expected_target_digest, protocol::json_string_field(plan, "expected_target_digest"));
    // The digest is taken as the caller gives it; it is not computed from plan here.
    operation.plan_digest = plan_digest;
    operation.plan = plan;
    operation.target_scope = read_plan_target_scope(plan);
    operation.operation = op;
    // The target text is resolved last, so a plan that fails its own checks is refused with that
    // reason even when the target is also unusable.
    VSS_TRY(core::CanonicalTarget target, resolve_target(target_text));
    return perform(target, operation);
}

}  // namespace vss::engine
