#include "engine/software/software_apply.hpp"

#include <sys/stat.h>

#include "core/archive/extraction_destination.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/kept_attributes.hpp"
#include "core/fs/reader_pool.hpp"
#include "core/fs/path.hpp"
#include "core/records/held_directory.hpp"
#include "core/software/bound_operation.hpp"
#include "core/software/content_memo.hpp"
#include "core/software/copied_prefix.hpp"
#include "core/software/installed_version.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operation_admission.hpp"
#include "core/software/operation_progress.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_allocation.hpp"
#include "core/software/prefix_holder.hpp"
#include "core/software/prefix_listing.hpp"
#include "core/software/prefix_tree.hpp"
#include "core/software/receipt.hpp"
#include "core/software/recorded_exposure.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "core/software/step_runner.hpp"
#include "core/sys/file_attributes.hpp"
#include "core/sys/sys.hpp"
#include "engine/software/software_admission_checks.hpp"
#include "engine/software/software_download.hpp"

namespace vss::engine {

namespace {

namespace sw = core::software;
using core::ProviderErrorCode;
using core::json::Value;
using protocol::OperationKind;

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
    std::optional<sw::Outcome> outcome;          // present once finished
    std::optional<sw::PendingAllocation> pending;  // the prefix does not exist yet
};

// The request's row in the prefix; for a prefix that is not there yet, in the stage a
// previous run of the request may have left. A plan made again for the pending operation
// is taken as its plan from here on (adopt_remade_plan).
core::Result<RecordedState> recorded_state_before_lock(const std::string& prefix_path, sw::SoftwareRequest& request) {
    auto st = core::sys::lstat(prefix_path);
    if (!st && st.error().not_found()) {
        VSS_TRY(sw::PendingAllocation pending, sw::pending_allocation_of(prefix_path));
        VSS_TRY_VOID(sw::check_allocation_unclaimed(pending));
        VSS_TRY(std::optional<core::sys::UniqueFd> stage, sw::open_allocation_stage(pending));
        if (stage) VSS_TRY_VOID(sw::adopt_remade_plan(stage->get(), request));
        VSS_TRY(sw::RecordedState staged, sw::check_allocation_stage(pending, request));
        return RecordedState{staged == sw::RecordedState::active, std::nullopt, std::move(pending)};
    }
    VSS_TRY_VOID(sw::check_operation_reference(request.binding));
    if (!sw::is_plain_name(request.command) || !sw::is_plain_name(request.version)) {
        return sw::software_inconsistency_into();
    }
    VSS_TRY(std::optional<core::sys::UniqueFd> prefix, sw::open_prefix_for_check(prefix_path));
    if (!prefix) return RecordedState{};
    VSS_TRY_VOID(sw::adopt_remade_plan(prefix->get(), request));
    VSS_TRY(std::optional<sw::SoftwareOperation> row, sw::load_software_operation(prefix->get(), request.binding));
    if (!row) return RecordedState{};
    VSS_TRY(sw::Identity identity, sw::read_fd_identity(prefix->get()));
    if (!sw::same_software_request(row->intent.intent, request) || row->intent.root_identity != identity) {
        return sw::software_inconsistency_into();
    }
    if (row->intent.allocation) VSS_TRY_VOID(sw::check_allocation_parent(*row->intent.allocation, prefix_path));
    return RecordedState{true, row->outcome, std::nullopt};
}

// A read made before the lock may meet the prefix half changed by another run, which may
// have ended, and let the lock go, by the time its failure is looked at. Such a failure is
// read again under the lock, where no run changes the prefix: what reads whole then was
// that run's change, and the request is answered as after it (its plan stale, say); a run
// holding the lock by then is another run. A prefix without the lock's file has had no run
// change it, and nothing is made there to lock it.
bool may_be_overlap(const core::ProviderError& error) {
    return error.kind == core::ProviderErrorKind::recovery_required ||
           error.kind == core::ProviderErrorKind::state_unavailable;
}
bool may_be_overlap(const core::WireRefusal& refusal) {
    return !refusal.is_declaration() && refusal.code() == ProviderErrorCode::recovery_required;
}

// The lock's failure, as the failure type of the read it was taken for.
core::ProviderError lock_failure(core::ProviderError error, const std::string& prefix, const core::ProviderError&) {
    return sw::unless_another_run(std::move(error), sw::locked_path_of(prefix), prefix);
}
core::WireRefusal lock_failure(core::ProviderError error, const std::string& prefix, const core::WireRefusal&) {
    return core::refusal_from_provider_error(sw::unless_another_run(std::move(error), sw::locked_path_of(prefix), prefix));
}

template <typename Read>
auto read_again_under_lock(const std::string& prefix, Read read) -> decltype(read()) {
    auto first = read();
    if (first || !may_be_overlap(first.error())) return first;
    const std::string lock_file = core::join_path(core::join_path(prefix, std::string(sw::PREFIX_METADATA_DIR_NAME)),
                                                  std::string(core::TARGET_LOCK_FILE_NAME));
    if (auto lock = core::sys::lstat(lock_file); !lock || !S_ISREG(lock->st_mode)) return first;
    core::Result<sw::PrefixMetadataLock> held = sw::open_software_metadata(prefix);
    if (!held) return std::unexpected(lock_failure(std::move(held).error(), prefix, first.error()));
    auto again = read();
    sw::release_metadata_lock(std::move(held->lock));
    return again;
}

// A version tree without a receipt is only ever replaced by the same tree: reinstalling the
// exact artifact is how it is adopted. For a bare executable download the tree it becomes
// is known before anything is extracted (the stage directory, 0777 less the umask, holding
// the command, 0755 less the umask, with the download's bytes); an archive's is not, and
// is compared at promotion.
core::Result<void> check_tree_adoptable(const std::string& prefix_path, const sw::StageObservation& observed,
                                        const core::SoftwareRelease& release, const core::PlatformArtifact& row) {
    constexpr std::string_view DIGEST_PREFIX = "sha256:";
    if (row.archive != core::ArchiveKind::executable || !row.sha256.starts_with(DIGEST_PREFIX)) return {};
    const mode_t mask = core::sys::file_creation_mask();
    const std::vector<sw::Entry> extracted = {
        {"", sw::EntryKind::directory, core::new_file_mode(0777, mask), ""},
        {std::string(release.command), sw::EntryKind::file, core::new_file_mode(core::archive::EXECUTABLE_MODE, mask),
         std::string(row.sha256.substr(DIGEST_PREFIX.size()))},
    };
    VSS_TRY(std::string digest, sw::stage_tree_digest(extracted));
    if (digest != observed.digest) {
        return std::unexpected(sw::unrecorded_version_error(
            prefix_path, release.version, sw::not_the_download(release.version, "plan the operation again") +
                                              "; no software effect was made"));
    }
    return {};
}

// What a refusal of an entry of the user's in the way says to do.
constexpr std::string_view MOVE_IT_AWAY = "; move it away, then plan the operation again; no software effect was made";

// What the operation would find in the prefix. An installation puts right a version tree
// that its receipt describes, whatever the tree holds now, whether it is still there or
// whether a file or a link stands in its place (what differs is kept, not removed), and
// needs only to be able to measure a tree that is there; a tree without a receipt must be
// observable, since installation decides its predecessor from it; and what `bin` exposes
// of the command must be nothing, a whole exposure that agrees with itself and with its
// executable, or one the records hold, since installation records it before replacing it.
// A `bin` that is no directory is put right (kept) where the command has receipts. A
// removal takes off only what still is what the records say: the first path that differs
// refuses it, naming the way out.
core::Result<void> check_installed_version(const std::string& prefix_path, const core::SoftwareRelease& release,
                                           OperationKind operation, const core::PlatformArtifact* row) {
    VSS_TRY(std::optional<core::sys::UniqueFd> prefix, sw::open_prefix_for_check(prefix_path));
    if (!prefix) return {};
    const std::string version(release.version);
    VSS_TRY(std::optional<sw::Receipt> receipt, sw::read_software_record(prefix->get(), release.command, version));
    VSS_TRY(sw::ChildKind tree_kind, sw::child_kind(prefix->get(), version));
    if (operation == OperationKind::software_remove) {
        // A removal takes off only what this provider installed, and a tree no record
        // describes is the user's.
        if (!receipt && tree_kind == sw::ChildKind::directory) {
            return std::unexpected(sw::unrecorded_version_error(
                prefix_path, version,
                ", and software_remove takes off only what this provider installed; move it away" +
                    sw::adoption_way_out(version, *core::harness_descriptor().releases, "software_remove takes it off") +
                    "; no software effect was made"));
        }
        VSS_TRY(std::optional<sw::RecordedDifference> differs,
                sw::first_recorded_difference(prefix_path, prefix->get(), release.command, version, false));
        if (differs) return std::unexpected(sw::differing_removal_error(prefix_path, *differs, version));
        return {};
    }
    // A file or a link of the user's at a name the installation must make, which no record
    // describes, is named with the way out before anything is recorded.
    if (tree_kind == sw::ChildKind::other && !receipt) {
        return std::unexpected(sw::unrecorded_version_error(prefix_path, version, MOVE_IT_AWAY));
    }
    if (tree_kind == sw::ChildKind::directory) {
        VSS_TRY(std::optional<core::sys::UniqueFd> tree, sw::open_child_directory(prefix->get(), version));
        if (tree) {
            VSS_TRY(sw::StageObservation observed, sw::observe_stage_digest(tree->get()));
            if (!receipt && row) VSS_TRY_VOID(check_tree_adoptable(prefix_path, observed, release, *row));
        }
    }
    VSS_TRY(sw::ChildKind bin_kind, sw::child_kind(prefix->get(), "bin"));
    if (bin_kind == sw::ChildKind::other) {
        VSS_TRY(bool installed, sw::lookup_records_of_command(prefix->get(), sw::SoftwareRecordKind::receipt,
                                                              release.command));
        if (installed) return {};
        return std::unexpected(sw::unrecorded_entry_error(prefix_path, "bin", MOVE_IT_AWAY));
    }
    VSS_TRY(std::optional<core::sys::UniqueFd> bin, sw::open_child_directory(prefix->get(), "bin"));
    if (!bin) return {};
    auto put_right = sw::exposure_to_put_right(prefix_path, prefix->get(), bin->get(), release.command);
    if (put_right || put_right.error().message != sw::SOFTWARE_INCONSISTENCY_MESSAGE) {
        return put_right ? core::Result<void>() : std::unexpected(std::move(put_right).error());
    }
    // What stands at the command's names is neither a whole exposure nor one the records hold.
    for (const std::string& name : sw::exposure_file_names(release.command)) {
        VSS_TRY(sw::ChildKind at_name, sw::child_kind(bin->get(), name));
        if (at_name != sw::ChildKind::absent) {
            return std::unexpected(sw::unrecorded_entry_error(prefix_path, "bin/" + name, MOVE_IT_AWAY));
        }
    }
    return std::unexpected(std::move(put_right).error());
}

// Under the held prefix, what the plan's checks do not cover: whether there is anything
// to update, then the checks an admitted operation would otherwise meet only after its row
// is recorded. Admission refuses a pending operation first of all; the same refusal comes
// before the installed version's check here, so that what a pending operation has left
// half done is answered as pending work rather than as a damaged installation.
core::WireResult<void> check_before_admission(const SoftwarePlanFields& fields, const core::SoftwareRelease& release,
                                              const std::optional<VerifiedSoftwareArtifact>& artifact) {
    VSS_TRY(const sw::PrefixListing listed, core::to_wire(sw::list_prefix(fields.prefix, release.command)));
    // Work pending is named first: it may be what installs the version.
    if (fields.operation == OperationKind::software_update && listed.installed.empty() && !listed.pending) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "there is no installed software to update; use software_install");
    }
    VSS_TRY_VOID(core::to_wire(sw::refuse_pending_software_operation(release.command, fields.prefix, std::nullopt)));
    VSS_TRY_VOID(core::to_wire(
        check_installed_version(fields.prefix, release, fields.operation, artifact ? &artifact->row : nullptr)));
    return {};
}

// One apply of a software plan: what it was given and what it has verified so far.
struct SoftwareApply {
    const core::CanonicalTarget& target;
    const Value& plan;
    const SoftwarePlanFields& fields;
    const std::vector<std::string>& artifact_paths;
    core::SoftwareRelease release;
    sw::SoftwareRequest request;
    std::optional<VerifiedSoftwareArtifact> artifact;  // once verified (never for a removal)
    bool recorded = false;  // the request is the prefix's (or stage's) active operation
};

// The verified download of an install or update; a removal takes none.
core::WireResult<void> verify_artifact_once(SoftwareApply& apply) {
    if (apply.artifact || apply.fields.operation == OperationKind::software_remove) return {};
    VSS_TRY(apply.artifact, check_software_artifact_platform(apply.release, apply.fields.operation,
                                                             apply.fields.artifacts, apply.artifact_paths));
    return {};
}

// The plan's own checks: that it has not expired, and that the target, the download and
// the prefix are what it was made from. Run before the lock and again under it. The rest
// of what decides whether the request is taken is read only under the lock: an apply that
// holds the prefix may have recorded its operation before it changes the prefix.
core::WireResult<void> check_plan(SoftwareApply& apply) {
    VSS_TRY_VOID(admit_software_target(apply.plan, core::harness_descriptor(), apply.target,
                                       core::sys::realtime_now().tv_sec));
    // The download and the prefix are other files, and neither check writes: they are read
    // side by side, and the download's refusal still comes first.
    core::WireResult<void> verified;
    core::WireResult<void> prefix;
    const core::SideBySide ended = core::run_side_by_side(
        [&] { verified = verify_artifact_once(apply); },
        [&] { prefix = admit_software_prefix(apply.fields.prefix, apply.fields.expected_software_digest); });
    if (ended.first) {
        verified = core::refuse(core::ProviderErrorCode::provider_unavailable,
                                "the software artifact could not be verified: " + *ended.first);
    }
    if (ended.beside) {
        prefix = core::refuse(core::ProviderErrorCode::provider_unavailable,
                              "the software prefix could not be observed: " + *ended.beside);
    }
    VSS_TRY_VOID(verified);
    return prefix;
}

// What is checked under the held prefix before a request not recorded yet is admitted.
core::WireResult<void> check_under_lock(SoftwareApply& apply) {
    VSS_TRY_VOID(check_plan(apply));
    return check_before_admission(apply.fields, apply.release, apply.artifact);
}

// The admitted request in the held prefix: what an interrupted run left is resumed, then
// the operation runs to the Outcome its row records.
core::WireResult<sw::Outcome> carry_out(SoftwareApply& apply, const sw::PrefixMetadataLock& held, bool admitted_now) {
    VSS_TRY(sw::StepAnswer step, core::to_wire(sw::run_software_step(held, apply.request)));
    if (step.outcome) return std::move(*step.outcome);
    if (apply.fields.operation == OperationKind::software_remove) {
        return core::to_wire(sw::run_software_removal(held, apply.request, apply.release));
    }
    // A resumed installation needs the download again.
    VSS_TRY_VOID(verify_artifact_once(apply));
    VerifiedSoftwareArtifact verified = std::move(*apply.artifact);
    apply.artifact.reset();
    return core::to_wire(sw::run_software_installation(held, apply.request, apply.release, verified.row,
                                                       std::move(verified.reader), admitted_now));
}

core::WireResult<sw::Outcome> apply_in_prefix(SoftwareApply& apply) {
    VSS_TRY(sw::PrefixMetadataLock held, core::to_wire(sw::open_software_metadata(apply.fields.prefix)));
    VSS_TRY(sw::RecordedOperation recorded, core::to_wire(sw::recorded_operation_state(held, apply.request)));
    if (recorded.state == sw::RecordedState::finished) return std::move(*recorded.outcome);
    const bool admitting = recorded.state == sw::RecordedState::not_recorded;
    if (admitting) {
        VSS_TRY_VOID(check_under_lock(apply));
        VSS_TRY_VOID(core::to_wire(sw::admit_software_operation(held, apply.request, apply.release,
                                                                apply.fields.expected_software_digest, std::nullopt)));
    }
    apply.recorded = true;
    return carry_out(apply, held, admitting);
}

// A run that meets the stage of a new prefix another run has made the prefix from (its
// name gone, or the prefix at the leaf) was planned for a prefix that is no longer absent:
// its plan is stale, as it would be had it run after the other. A stage another run holds
// is that run's.
core::WireRefusal refused_at_the_stage(const SoftwareApply& apply, const sw::PendingAllocation& pending,
                                       core::ProviderError error) {
    if (core::sys::lstat(pending.prefix_path)) {
        if (auto prefix = admit_software_prefix(apply.fields.prefix, apply.fields.expected_software_digest); !prefix) {
            return std::move(prefix).error();
        }
    }
    return core::refusal_from_provider_error(
        sw::unless_another_run(std::move(error), pending.stage_path, pending.prefix_path));
}

// A prefix that does not exist yet: the request is admitted in its stage, which then
// becomes the prefix.
core::WireResult<sw::Outcome> apply_in_new_prefix(SoftwareApply& apply, const sw::PendingAllocation& pending) {
    core::Result<sw::PrefixMetadataLock> held_stage = sw::hold_allocation_stage(pending);
    if (!held_stage) return std::unexpected(refused_at_the_stage(apply, pending, std::move(held_stage).error()));
    sw::PrefixMetadataLock stage = std::move(*held_stage);
    VSS_TRY(sw::RecordedOperation recorded, core::to_wire(sw::recorded_operation_state(stage, apply.request)));
    if (recorded.state == sw::RecordedState::finished) return std::move(*recorded.outcome);
    const bool admitting = recorded.state == sw::RecordedState::not_recorded;
    if (admitting) {
        VSS_TRY_VOID(check_under_lock(apply));
        VSS_TRY_VOID(core::to_wire(sw::admit_allocated_prefix(pending, stage, apply.request, apply.release)));
    }
    apply.recorded = true;
    VSS_TRY(sw::PrefixMetadataLock held,
            core::to_wire(sw::promote_allocated_prefix(pending, std::move(stage), apply.request)));
    return carry_out(apply, held, admitting);
}

// A reader holds the records for a moment, and a writer waits that long for it; one that
// waited in vain says so, and, where it had recorded its request, that the request is
// pending and how it is finished.
core::WireRefusal unless_held_too_long(core::WireRefusal refusal, const SoftwareApply& apply) {
    if (refusal.detail() != core::records::METADATA_HELD_ELSEWHERE_MESSAGE) return refusal;
    const std::string held = "the records of " + apply.fields.prefix + " stayed held by another run for longer than this run waits";
    if (!apply.recorded) {
        return core::WireRefusal::refusal(refusal.code(), held + "; nothing was changed; run this again when it ends");
    }
    const sw::SoftwareRequest& request = apply.request;
    return core::WireRefusal::refusal(
        refusal.code(), held + ", so software_" + std::string(sw::intent_kind_name(request.kind)) + " of " +
                            request.command + " " + request.version + " (operation_id " + request.binding.id +
                            ") stopped part way and is pending under " + apply.fields.prefix + ": " +
                            sw::finish_way_out(request.binding.id));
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

core::WireResult<Value> apply_software_operation(const core::CanonicalTarget& target, const Value& plan,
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

    // Run as root in another account's prefix (or where one is to be made), what the
    // operation makes is that account's, so that its own next request works.
    const core::sys::HandOver owner = sw::hand_over_to_prefix_owner(fields.prefix);
    // A prefix put back from a copy is the same prefix: its identities are recorded anew
    // before anything reads its records.
    core::Result<void> renewed = sw::renew_copied_prefix(fields.prefix);
    core::Result<RecordedState> found =
        renewed ? read_again_under_lock(fields.prefix, [&] { return recorded_state_before_lock(fields.prefix, request); })
                : std::unexpected(std::move(renewed).error());
    if (!found) {
        return std::unexpected(core::refusal_from_provider_error(
            sw::unless_another_run(std::move(found).error(), sw::locked_path_of(fields.prefix), fields.prefix)));
    }
    RecordedState state = std::move(*found);
    if (state.outcome) return build_software_answer(fields.prefix, release, fields.operation, *state.outcome);

    SoftwareApply apply{target, plan, fields, artifact_paths, release, std::move(request), std::nullopt};
    // The plan's checks come before the lock, so that a plan made before another process
    // changed the prefix is answered as stale even while that process holds it; nothing
    // else is, so that a plan for the prefix as it is meets that process's lock. What they
    // read whole is remembered from here on, and the checks made again under the lock, and
    // the operation's own, re-check it by its status instead of reading it once more.
    sw::ContentMemoScope remembered;
    if (!state.recorded) VSS_TRY_VOID(read_again_under_lock(fields.prefix, [&] { return check_plan(apply); }));
    core::WireResult<sw::Outcome> outcome =
        state.pending ? apply_in_new_prefix(apply, *state.pending) : apply_in_prefix(apply);
    if (!outcome) return std::unexpected(unless_held_too_long(std::move(outcome).error(), apply));
    return build_software_answer(fields.prefix, release, fields.operation, *outcome);
}

}  // namespace vss::engine
