/*
 * Compares an approved software plan with the target directory, the prefix and the artifact file,
 * and refuses at the first difference. In software_apply.cpp, check_plan runs the target check
 * first, then the artifact and prefix checks side by side, once before the lock and again under it
 * for a request not recorded yet. The functions share no state of their own, so the artifact and
 * prefix checks need no order between them. A successful artifact check hands back a reader that
 * the installation later consumes.
 */
#include "engine/software/software_admission_checks.hpp"

#include "core/fs/canonical_target.hpp"
#include "core/software/artifact_verification.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/prefix_holder.hpp"
#include "core/software/stage_digest.hpp"
#include "core/state/provider_state.hpp"
#include "engine/apply/approved_plan.hpp"
#include "engine/software/software_download.hpp"
#include "engine/state/managed_scope.hpp"
#include "engine/state/target_measurement.hpp"
#include "protocol/plan/plan_artifact.hpp"
#include "protocol/plan/plan_expiry.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using protocol::OperationKind;

// Path of the command relative to the prefix: a command "tool" gives "bin/tool", the same form
// build_software_answer reports as entry_point.
std::string entry_point_of(const core::SoftwareRelease& release) { return "bin/" + std::string(release.command); }

}  // namespace

// The caller takes the clock afresh for each run, so a plan that expires between the first check
// and the one under the lock is still refused.
core::WireResult<void> admit_software_target(const core::json::Value& plan, const core::HarnessDescriptor& descriptor,
                                             const core::CanonicalTarget& target, std::int64_t now_seconds) {
    VSS_TRY_VOID(protocol::check_plan_expiry(plan, now_seconds));
    const std::optional<core::TargetScope> scope = read_plan_target_scope(plan);
    VSS_TRY_VOID(check_managed_scope(target.path, scope));
    // The recorded paths must be loaded before measuring, because the digest is taken over them;
    // another path list could give another digest for an unchanged target.
    VSS_TRY(std::vector<std::string> recorded, core::load_recorded_written_paths(descriptor, target.path, scope));
    VSS_TRY(std::string measured, measure_target_digest(target, recorded));
    VSS_TRY(std::string expected, protocol::json_string_field(plan, "expected_target_digest"));
    if (measured != expected) {
        return core::refuse(ProviderErrorCode::stale, "the --target directory " + target.path +
                                " changed after this plan was made, and a software plan binds it as well as the prefix; "
                                "no software effect was made: plan the operation again");
    }
    return {};
}

core::WireResult<void> admit_software_prefix(const std::string& prefix, const std::string& expected_digest) {
    auto observed = core::software::observe_software_prefix(prefix, core::software::SOFTWARE_CONTROL_NAME);
    // A prefix another run is changing may be seen half changed; that run's to finish.
    if (!observed) {
        return std::unexpected(
            core::refusal_from_provider_error(core::software::unless_another_run(std::move(observed).error(), prefix)));
    }
    // A plan made for an absent prefix carries the absent digest, so if another run has created
    // the prefix since, the digests differ and the plan is stale.
    if (observed->digest != expected_digest) {
        return core::refuse(ProviderErrorCode::stale,
                            "the software prefix changed before operation admission; no software effect was made");
    }
    return {};
}

core::WireResult<std::optional<VerifiedSoftwareArtifact>> check_software_artifact_platform(
    const core::SoftwareRelease& release, OperationKind operation,
    const std::vector<protocol::SoftwareArtifact>& planned, const std::vector<std::string>& given) {
    // For a removal, nullopt is success, not a missing result; a single path in either list is
    // enough to refuse.
    if (operation == OperationKind::software_remove) {
        if (given.empty() && planned.empty()) return std::nullopt;
        return core::refuse(ProviderErrorCode::unsupported_operation,
                            "software_remove downloads nothing, so it takes no --software-artifact");
    }
    const std::string name(protocol::operation_kind_name(operation));
    // Both counts must be exactly 1 before front() is called on either list below. Two paths given
    // for a one-artifact plan stop here, before any file is opened.
    if (given.size() != 1) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            name + " installs the 1 artifact the plan named, and " + std::to_string(given.size()) +
                                " were given; pass one --software-artifact per entry, in the plan's order");
    }
    if (planned.size() != 1) {
        return core::refuse(ProviderErrorCode::provider_unavailable, name + " installs the 1 artifact the plan named, and the plan listed " +
                                                                         std::to_string(planned.size()));
    }
    // The row is chosen by the os and arch of platform_descriptor(), not by the plan, so a plan
    // naming another platform's build fails the comparisons below.
    VSS_TRY(core::PlatformArtifact row, core::to_wire(find_platform_artifact(release, protocol::platform_descriptor().os, protocol::platform_descriptor().arch)));
    const protocol::SoftwareArtifact& artifact = planned.front();
    // The digest is compared ahead of the other fields so that its refusal can show both values.
    if (artifact.sha256 != row.sha256) {
        return core::refuse(ProviderErrorCode::digest_mismatch,
                            "this plan binds " + std::string(release.version) + " but names " + artifact.sha256 + "; " +
                                std::string(release.command) + " publishes " + std::string(row.sha256));
    }
    if (artifact.platform != row.platform || artifact.url != row.url || artifact.byte_length != row.byte_length ||
        artifact.entry_point != entry_point_of(release)) {
        return core::refuse(ProviderErrorCode::digest_mismatch,
                            "the planned software artifact differs from this provider's exact platform artifact");
    }
    // The file is verified against the pinned row, which by now equals the planned artifact in
    // every field compared above. Two failures are kept apart: an error from verification is
    // wrapped with the version and digest, while a refusal of the archive's contents passes on
    // unwrapped.
    auto verified = core::software::verify_and_check_software_artifact(row, given.front());
    if (!verified) return std::unexpected(format_software_error(release, row, verified.error()));
    // An archive its extraction would refuse: refused now, in the extraction's words, so
    // that no request that could never be carried out is recorded.
    if (verified->refusal) return std::unexpected(core::refusal_from_provider_error(*verified->refusal));
    // The row travels with the reader because carry_out passes both to the installation; the
    // reader is moved, so this result can feed only one.
    return std::optional<VerifiedSoftwareArtifact>(VerifiedSoftwareArtifact{std::move(verified->reader), row});
}

core::WireRefusal format_software_error(const core::SoftwareRelease& release, const core::PlatformArtifact& row,
                                        const core::ProviderError& error) {
    // Only the message is rebuilt; keeping error.kind lets the caller still tell one kind of
    // failure from another.
    return core::refusal_from_provider_error(core::make_error(
        error.kind, "the artifact for " + std::string(release.version) + " must match " + std::string(row.sha256) +
                        ": " + error.message));
}

}  // namespace vss::engine
