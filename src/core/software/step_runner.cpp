/*
 * Carries one admitted software operation forward under the held prefix lock, and lets a later run
 * take up what an interrupted one recorded. run_software_step resumes a recorded installation or
 * removal; run_software_installation and run_software_removal do the work that is still to be done
 * when the step gives no outcome. undo_unpromoted_installation and unacted_operation_record serve
 * an operation that is to end without its change. The functions taking a request load its bound
 * operation before they touch the prefix, and the runs take their result from the row read again
 * afterwards, not from their own progress.
 */
#include "core/software/step_runner.hpp"

#include <algorithm>

#include "core/software/artifact_installation.hpp"
#include "core/software/bound_operation.hpp"
#include "core/software/installation_completion.hpp"
#include "core/software/installation_recovery.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operation_progress.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_installation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_allocation.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/preparation_record.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_removal.hpp"

namespace vss::core::software {

namespace {

// Request and release reach the run functions as separate arguments; without this check one
// version could be installed under the binding of another.
Result<void> check_request_names_release(const SoftwareRequest& request, const SoftwareRelease& release) {
    if (request.command != release.command || request.version != release.version) {
        return software_inconsistency_into();
    }
    return {};
}

// The store records nothing in progress but this command's own installation, removal or
// preparation.
Result<void> refuse_foreign_work(int prefix_fd, const std::string& command) {
    // The connection lasts for this call only, so it is closed before the caller goes on to load
    // or change records. A prefix without a store is refused as well.
    VSS_TRY(std::optional<records::HeldConnection> store, open_software_records(prefix_fd, false));
    if (!store) return software_inconsistency_into();
    VSS_TRY(bool foreign, foreign_work_exists(*store, command));
    if (foreign) return software_inconsistency_into();
    return {};
}

// A record without an operation never matches, so work recorded outside any operation is not taken
// for this one.
bool records_this_operation(const std::optional<OperationReference>& recorded, const SoftwareRequest& request,
                            const std::string& version) {
    return recorded && same_operation_reference(*recorded, request.binding) && version == request.version;
}

// The row after the step: finished answers its Outcome; still active (an installation
// undone) must have left the prefix as admitted outside the operation's own names.
Result<StepAnswer> answer_after_step(const PrefixMetadataLock& held, const SoftwareRequest& request,
                                     const Intent& admitted) {
    // The caller's copy of the row predates the step, which may have completed the operation, so
    // it is read again.
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held, request));
    if (!bound) return software_inconsistency_into();
    if (bound->outcome) return StepAnswer{std::move(bound->outcome)};
    VSS_TRY_VOID(check_outside_unchanged(admitted, held));
    return StepAnswer{};
}

// Outside the operation's own names and `left` (what an interrupted run left beside them),
// the prefix is as admitted.
Result<void> check_outside_but(int prefix, const std::string& shown_prefix, const Intent& admitted,
                               std::vector<std::string> left) {
    // The digest is taken with both groups of names left out and compared with the one kept at
    // admission. A leftover missing from `left` therefore counts as a foreign change and stops the
    // run.
    std::vector<std::string> names = software_scope_names(admitted);
    names.insert(names.end(), left.begin(), left.end());
    VSS_TRY(std::string outside, software_scope_digest(prefix, shown_prefix, admitted, names));
    if (outside != admitted.outside_digest) return software_inconsistency_into();
    return {};
}

// The row once installation or removal has run: it must be finished.
Result<Outcome> finished_outcome(const PrefixMetadataLock& held, const SoftwareRequest& request) {
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held, request));
    // Unlike in answer_after_step, a row that is still active is an error here: nothing may be
    // undone or left over once these runs return.
    if (!bound || !bound->outcome) return software_inconsistency_into();
    return std::move(*bound->outcome);
}

// The record is this request's, still in `phase` (its first), and its scratch directory
// (the installation's stage, the removal's quarantine) was never made.
template <typename Record, typename Phase>
Result<bool> recorded_before_any_change(int prefix, const Record& record, Phase phase, const std::string& scratch,
                                        const SoftwareRequest& request) {
    // A record that does not fit gives false, not an error, because the callers differ:
    // unacted_operation_record refuses it, while undo_unpromoted_installation goes on to undo the
    // stage.
    if (!records_this_operation(record.operation, request, record.version) || record.phase != phase) return false;
    VSS_TRY(ChildKind kind, child_kind(prefix, scratch));
    return kind == ChildKind::absent;
}

}  // namespace

bool names_contain(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Collects the names an interrupted installation may have left, which check_outside_but then
// excuses. Each name added here is one the check no longer sees, so the preparation record must
// first prove to belong to this prefix, bin, version and member.
Result<std::vector<std::string>> resumed_install_scope_names(const InstallationState& state) {
    const SoftwareInstallationRecord& record = state.record;
    const int prefix = state.prefix.get();
    VSS_TRY_VOID(reopen_prefix_checked(state.prefix_path, record.root_identity, prefix, record.operation));
    std::vector<std::string> names = {record.stage, record.quarantine};
    VSS_TRY(std::optional<SoftwarePreparationRecord> preparation,
            load_record_payload(prefix, preparation_key(record.command)));
    // Without a preparation record no temporaries in bin are accounted for, so only the two
    // scratch directories are excused.
    if (!preparation) return names;

    VSS_TRY(std::optional<sys::UniqueFd> bin, open_child_directory(prefix, "bin"));
    if (!bin) return software_inconsistency_into();
    VSS_TRY(Identity root, read_fd_identity(prefix));
    VSS_TRY(Identity bin_identity, read_fd_identity(bin->get()));
    const PreparationBinding& binding = preparation->binding;
    // A bin or prefix directory that was replaced since has another identity, and the names
    // recorded for the old one must not excuse files in the new one.
    if (preparation->schema_version != PREPARATION_SCHEMA_VERSION || binding.root_identity != root ||
        binding.bin_identity != bin_identity || binding.version != record.version || binding.member != record.member) {
        return software_inconsistency_into();
    }
    // For the command "tool" a temporary has to start with ".tool.incoming-", so
    // ".tool.incoming-7" is excused as "bin/.tool.incoming-7". Any other name, or one that is not
    // plain, would let the record hide an unrelated file from the check.
    const std::string temporary_start = "." + record.command + ".incoming-";
    std::vector<std::string> temporaries;
    for (const PreparationEntry& entry : preparation->entries) {
        if (!is_plain_name(entry.temporary) || !entry.temporary.starts_with(temporary_start)) {
            return software_inconsistency_into();
        }
        std::string name = "bin/" + entry.temporary;
        if (!names_contain(temporaries, name)) temporaries.push_back(std::move(name));
    }
    // Temporaries in bin exist only while a promoted version is being exposed.
    if (!temporaries.empty() && record.phase != InstallationPhase::promoted) return software_inconsistency_into();
    names.insert(names.end(), temporaries.begin(), temporaries.end());
    return names;
}

// Gives the key of this operation's record when its work never got past the first phase, and
// nothing when no record exists. Work that got further is the inconsistency error, so an answer
// means there is nothing on disk to undo. A caller that also undoes an installation does that
// first, because a stage still present is refused here.
Result<std::optional<SoftwareRecordKey>> unacted_operation_record(const PrefixMetadataLock& held,
                                                                  const SoftwareRequest& request) {
    using Answer = std::optional<SoftwareRecordKey>;
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held, request));
    if (!bound || bound->outcome) return software_inconsistency_into();
    VSS_TRY(sys::UniqueFd prefix, open_operation_prefix(bound->intent, held));
    VSS_TRY_VOID(refuse_foreign_work(prefix.get(), request.command));
    VSS_TRY(bool preparing, lookup_software_record(prefix.get(), preparation_key(request.command)));
    // A preparation record means that work on bin was under way, so the operation cannot count as
    // unacted.
    if (preparing) return software_inconsistency_into();
    VSS_TRY(std::optional<InstallationState> installation, load_pending_installation(held.prefix_path, request.command));
    VSS_TRY(std::optional<RemovalState> removal, load_software_removal(held.prefix_path, request.command));
    if (installation && removal) return software_inconsistency_into();
    if (installation) {
        const SoftwareInstallationRecord& record = installation->record;
        VSS_TRY(bool unacted,
                recorded_before_any_change(prefix.get(), record, InstallationPhase::preparing, record.stage, request));
        if (!unacted) return software_inconsistency_into();
        return Answer(installation->key);
    }
    if (removal) {
        const SoftwareRemovalRecord& record = removal->record;
        VSS_TRY(bool unacted,
                recorded_before_any_change(prefix.get(), record, RemovalPhase::prepared, record.quarantine, request));
        if (!unacted) return software_inconsistency_into();
        // The tree has not moved.
        VSS_TRY_VOID(child_directory_identity(prefix.get(), record.version, record.receipt.tree_identity));
        return Answer(removal->key);
    }
    // Admitted, but neither installation nor removal was recorded: there is no record to end along
    // with the operation.
    return Answer();
}

// Succeeds without doing anything when no installation is recorded, or when its stage was never
// made; in the second case the record stays in place for unacted_operation_record. Otherwise the
// recovery has to undo the stage.
Result<void> undo_unpromoted_installation(const PrefixMetadataLock& held, const SoftwareRequest& request) {
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held, request));
    if (!bound || bound->outcome) return software_inconsistency_into();
    VSS_TRY(sys::UniqueFd prefix, open_operation_prefix(bound->intent, held));
    {
        // This connection is closed at the end of the block, before refuse_foreign_work opens one
        // of its own.
        VSS_TRY(std::optional<records::HeldConnection> store, open_software_records(prefix.get(), false));
        if (!store) return software_inconsistency_into();
        // Asked before the recovery runs, so an operation that has already changed something is
        // refused while its installation record can still be resumed. The error names the change
        // that was found.
        VSS_TRY(std::optional<std::string> changed,
                change_made_so_far(*store, prefix.get(), held.prefix_path, bound->intent));
        if (changed) return std::unexpected(no_longer_cancellable_error(held.prefix_path, *changed, request.binding.id));
    }
    VSS_TRY(std::optional<InstallationState> installation, load_pending_installation(held.prefix_path, request.command));
    if (!installation) return {};
    VSS_TRY_VOID(refuse_foreign_work(prefix.get(), request.command));
    if (!records_this_operation(installation->record.operation, request, installation->record.version)) {
        return software_inconsistency_into();
    }
    // An installation that never made its stage is ended with its record in one
    // transaction (unacted_operation_record).
    VSS_TRY(bool unacted, recorded_before_any_change(prefix.get(), installation->record, InstallationPhase::preparing,
                                                     installation->record.stage, request));
    if (unacted) return {};
    // Nothing but the stage may differ from the prefix as admitted.
    VSS_TRY(std::string outside_stage, software_scope_digest(prefix.get(), held.prefix_path, bound->intent, {installation->record.stage}));
    // This is stricter than check_outside_but: only the stage is left out and the digest is the
    // initial one, so the operation's own names must be untouched as well.
    if (outside_stage != bound->intent.initial_digest) return software_inconsistency_into();
    VSS_TRY(Recovery recovered, recover_installation(*installation));
    // The other answers, promoted and remake, belong to an installation that got past its stage
    // and must not be reported as undone.
    if (recovered != Recovery::undone) return software_inconsistency_into();
    return {};
}

// Resumes whatever is recorded and answers with the outcome if the row is finished. An empty
// answer means the operation is still active, and the caller has to go on with
// run_software_installation or run_software_removal. The checks come before the recovery or
// removal, since those change the prefix.
Result<StepAnswer> run_software_step(const PrefixMetadataLock& held, const SoftwareRequest& request) {
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held, request));
    if (!bound) return software_inconsistency_into();
    // A finished operation answers from its row without opening the prefix, so repeating a step is
    // harmless to what came after it.
    if (bound->outcome) return StepAnswer{std::move(bound->outcome)};
    const Intent admitted = std::move(bound->intent);

    VSS_TRY(sys::UniqueFd prefix, open_operation_prefix(admitted, held));
    // What an earlier run of the operation made may not have been flushed before it ended:
    // the prefix's own name and mode, when its stage became the prefix, and `bin`, when
    // the operation found none. All are durable before anything more is recorded.
    if (admitted.allocation) {
        VSS_TRY_VOID(flush_allocated_prefix_name(*admitted.allocation, held.prefix_path));
        VSS_TRY_VOID(set_allocated_prefix_mode(prefix.get(), held.prefix_path));
    }
    if (admitted.bin_was_absent) {
        VSS_TRY(ChildKind bin, child_kind(prefix.get(), "bin"));
        // `bin` is an entry of the prefix directory, so it is the prefix that must be flushed for
        // the name to last.
        if (bin == ChildKind::directory) VSS_TRY_VOID(fsync_directory(prefix.get()));
    }
    VSS_TRY_VOID(refuse_foreign_work(prefix.get(), request.command));
    VSS_TRY(std::optional<InstallationState> installation, load_pending_installation(held.prefix_path, request.command));
    VSS_TRY(std::optional<RemovalState> removal, load_software_removal(held.prefix_path, request.command));
    // One operation either installs or removes, so both records for one command contradict each
    // other and neither can be picked.
    if (installation && removal) return software_inconsistency_into();
    VSS_TRY(bool switching,
            lookup_software_record(prefix.get(), SoftwareRecordKey{SoftwareRecordKind::switch_record, request.command, ""}));
    if (switching) return software_inconsistency_into();

    // Gathers what the recorded work may have left behind. With nothing recorded it stays empty,
    // and check_outside_but excuses only the operation's own names.
    std::vector<std::string> names;
    if (installation) {
        if (request.kind == IntentKind::remove ||
            !records_this_operation(installation->record.operation, request, installation->record.version)) {
            return software_inconsistency_into();
        }
        VSS_TRY(names, resumed_install_scope_names(*installation));
    } else {
        // A preparation is read only together with its installation (resumed_install_scope_names);
        // on its own, nothing here could account for its temporaries.
        VSS_TRY(bool preparing, lookup_software_record(prefix.get(), preparation_key(request.command)));
        if (preparing) return software_inconsistency_into();
    }
    if (removal) {
        if (request.kind != IntentKind::remove ||
            !records_this_operation(removal->record.operation, request, removal->record.version)) {
            return software_inconsistency_into();
        }
        names.push_back(removal->record.quarantine);
    }
    VSS_TRY_VOID(check_outside_but(prefix.get(), held.prefix_path, admitted, names));

    if (installation) {
        VSS_TRY(Recovery recovered, recover_installation(*installation));
        // The tree to be made anew needs the download: the installation goes on from its
        // record when the caller has it (run_software_installation).
        if (recovered == Recovery::remake) return StepAnswer{};
        // Exposure comes before finishing, which takes the state over and leaves nothing to expose
        // from. An undone installation skips both: its row stays active and answer_after_step
        // checks the prefix once more.
        if (recovered == Recovery::promoted) {
            VSS_TRY_VOID(expose_installed_version(*installation));
            VSS_TRY_VOID(finish_installation(std::move(*installation)));
        }
        // The state and the prefix descriptor it holds are let go before the closing checks.
        installation.reset();
    } else if (removal) {
        VSS_TRY_VOID(continue_software_removal(std::move(*removal)));
        removal.reset();
    }
    return answer_after_step(held, request, admitted);
}

// With `admitted_now` no installation may be recorded yet and the operation's own names must also
// be as admitted. Without it, either a recorded installation has its tree remade or a new one
// starts over what an earlier run left. The reader is moved into exactly one of the two paths, so
// a new path must not use it after either.
Result<Outcome> run_software_installation(const PrefixMetadataLock& held, const SoftwareRequest& request,
                                          const SoftwareRelease& release, const PlatformArtifact& row,
                                          archive::VerifiedArtifactReader reader, bool admitted_now) {
    if (request.kind == IntentKind::remove) return software_inconsistency_into();
    VSS_TRY_VOID(check_request_names_release(request, release));
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held, request));
    if (!bound) return software_inconsistency_into();
    // A repeated call gets the stored outcome and leaves the download unread.
    if (bound->outcome) return std::move(*bound->outcome);
    VSS_TRY(std::optional<InstallationState> installation, load_pending_installation(held.prefix_path, request.command));
    if (installation) {
        // A promoted installation whose tree recovery found gone: made anew from the download.
        if (admitted_now ||
            !records_this_operation(installation->record.operation, request, installation->record.version)) {
            return software_inconsistency_into();
        }
        VSS_TRY(sys::UniqueFd prefix, open_operation_prefix(bound->intent, held));
        // The names are taken from the state first, because remake_version_tree takes it over
        // below.
        VSS_TRY(std::vector<std::string> left, resumed_install_scope_names(*installation));
        VSS_TRY_VOID(check_outside_but(prefix.get(), held.prefix_path, bound->intent, std::move(left)));
        VSS_TRY_VOID(remake_version_tree(std::move(*installation), row, std::move(reader)));
        return finished_outcome(held, request);
    }
    // Resumed, the installation takes the operation's own names as it finds them (it puts
    // them right, keeping what the user put there); the rest must be as admitted.
    if (admitted_now) {
        VSS_TRY_VOID(check_scope_unchanged(bound->intent, held));
    } else {
        VSS_TRY_VOID(check_outside_unchanged(bound->intent, held));
    }
    // AdmittedPrefix only points to the intent inside `bound`, so `bound` has to stay alive and
    // unmoved until this call returns.
    VSS_TRY_VOID(install_software_artifact(release, row, std::move(reader), held.prefix_path, request.binding,
                                           AdmittedPrefix{&bound->intent, admitted_now}));
    return finished_outcome(held, request);
}

// Starts a removal that has no record yet; a recorded one is continued by run_software_step. The
// scope must still be as admitted, and that is checked before begin_software_removal stores its
// first record.
Result<Outcome> run_software_removal(const PrefixMetadataLock& held, const SoftwareRequest& request,
                                     const SoftwareRelease& release) {
    if (request.kind != IntentKind::remove) return software_inconsistency_into();
    VSS_TRY_VOID(check_request_names_release(request, release));
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held, request));
    if (!bound) return software_inconsistency_into();
    if (bound->outcome) return std::move(*bound->outcome);
    VSS_TRY_VOID(check_scope_unchanged(bound->intent, held));
    VSS_TRY(std::optional<RemovalState> removal,
            begin_software_removal(held.prefix_path, request.command, request.version, request.binding));
    if (removal) {
        VSS_TRY_VOID(continue_software_removal(std::move(*removal)));
    } else {
        // With no tree of the version there is no removal record whose last step could complete
        // the operation. It is completed directly, or finished_outcome would find the row still
        // active and fail.
        VSS_TRY(sys::UniqueFd prefix, open_operation_prefix(bound->intent, held));
        VSS_TRY_VOID(complete_software_operation(prefix.get(), request.binding, std::nullopt, OutcomeRemoved{false}));
    }
    return finished_outcome(held, request);
}

}  // namespace vss::core::software
