/*
 * Produces the effect lines of the operations that write or remove declared files, and the end
 * states of an ordinary remove. Install and remove validate a named bundle first and build lines
 * only from the validated result, so a refusal leaves no half-made plan. Requests with a recovery
 * mode leave for the forward planner right after validation. The remaining functions build fixed
 * texts from the target or the descriptor.
 */
#include "engine/planning/operation_planners.hpp"

#include <algorithm>
#include <utility>

#include "core/descriptor/harness_descriptor.hpp"
#include "engine/apply/apply_actions.hpp"
#include "engine/apply/maintenance_driver.hpp"
#include "engine/bundle/bundle_validation.hpp"
#include "engine/planning/forward_planning.hpp"

namespace vss::engine {

namespace {

// Only the first few paths are named; the count line says how many there are.
constexpr std::size_t LISTED_WRITE_PATHS = 16;

// Dereferences the bundle claim unchecked, so a caller must have made sure that the request names
// one.
core::WireResult<ValidatedBundle> validate_requested_bundle(const protocol::PlanRequest& request) {
    return validate_bundle_v2(core::harness_descriptor(), *request.bundle, requested_scope_of(request.target_scope));
}

}  // namespace

core::WireResult<std::vector<std::string>> plan_install_effects(const core::CanonicalTarget& target,
                                                                const protocol::PlanRequest& request) {
    if (!request.bundle) {
        return core::refuse(core::ProviderErrorCode::unsupported_bundle_format,
                            std::string(protocol::operation_kind_name(request.operation)) +
                                " arrives as a bundle, and none was named");
    }
    VSS_TRY(ValidatedBundle bundle, validate_requested_bundle(request));
    // This branch must stay above the two checks below: they bind the ordinary road only, and a
    // bundle that assembles contributions would otherwise be refused here for a forward plan too.
    if (request.recovery_mode) return plan_forward_install_effects(target, request, bundle);
    VSS_TRY_VOID(reject_assembled_contributions(bundle.manifest));
    VSS_TRY_VOID(check_bundle_json_files(bundle.files));
    return bundle_write_effects("capture the current target into a new backup slot", bundle);
}

std::vector<std::string> bundle_write_effects(std::string first, const ValidatedBundle& bundle) {
    std::vector<std::string> effects = {std::move(first), std::string(RECORDED_FILES_ONLY),
                                        "write the " + std::to_string(bundle.files.size()) +
                                            " declared files over the entries this provider owns"};
    for (const auto& [path, entry] : bundle.files) {
        // The 3 stands for the lines already in the list. A bundle of 20 files stops at 19 lines,
        // 3 and 16 paths, while the count line still says 20.
        if (effects.size() == 3 + LISTED_WRITE_PATHS) break;
        effects.push_back("write " + path);
    }
    return effects;
}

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

// Recorded paths and bundle files are worked through in two passes. With a and b recorded and a
// bundle of b and c, a is bound as removed, then b and c with their final bytes.
core::WireResult<RemoveEffects> plan_remove_effects(const protocol::PlanRequest& request,
                                                    const std::vector<std::string>& recorded) {
    RemoveEffects planned{{"capture the current target before removing", std::string(RECORDED_FILES_ONLY)}, {}};
    // Without a bundle the plan carries the two lines and an empty list of end states.
    if (!request.bundle) return planned;
    VSS_TRY(ValidatedBundle bundle, validate_requested_bundle(request));
    VSS_TRY_VOID(reject_assembled_contributions(bundle.manifest));

    for (const std::string& path : recorded) {
        if (!bundle.files.contains(path)) planned.end_state.push_back(protocol::removed_effect(path));
    }
    const std::vector<protocol::BundleFile>& table = bundle.manifest.files;
    for (const auto& [path, entry] : bundle.files) {
        auto file = std::find_if(table.begin(), table.end(),
                                 [&](const protocol::BundleFile& f) { return f.path == path; });
        // Digest and length come from the manifest's table, so a file without a row there has
        // nothing to bind and the whole plan is refused.
        if (file == table.end()) {
            return core::refuse(core::ProviderErrorCode::digest_mismatch,
                                "the bundle carries " + path + " and its manifest does not declare it");
        }
        // The member name is the path below "files/": a/b becomes files/a/b.
        planned.end_state.push_back(
            protocol::final_bytes_effect(path, "files/" + path, file->digest, file->byte_length));
    }
    return planned;
}

core::WireRefusal software_prefix_required_error() {
    return core::WireRefusal::refusal(core::ProviderErrorCode::provider_unavailable,
                                      "software operations require an absolute --prefix, separate from --target");
}

}  // namespace vss::engine
