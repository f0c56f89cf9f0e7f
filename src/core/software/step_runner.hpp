#pragma once
// Carrying an admitted software operation to its recorded Outcome. The request's
// operations row is the authority: the caller (software apply) holds the prefix lock,
// reads the recorded state, admits when nothing is recorded, and then
//
//   run_software_step  -> finished: the Outcome is the answer
//                      -> still active: run_software_installation (install, update)
//                                       or run_software_removal (remove)
//
// run_software_step is the one place a run resumes what an interrupted run of the same
// operation left in the store: an installation record (recovered, then exposed and
// finished, or undone) or a removal record (continued). Work of another command or
// operation, a switch record, a preparation record without its installation, or any
// change outside the operation's own names since admission stops it. "Still active"
// always means the prefix was proved to be exactly as it was at admission.
//
// Every check fails with the software inconsistency error; the errors of the called
// steps (lock re-check, store, walk, installation, removal, exposure) pass unchanged.
// Nothing is repaired or deleted on failure: the row stays active for a later run.

#include <optional>
#include <string>
#include <vector>

#include "core/archive/verified_artifact_reader.hpp"
#include "core/descriptor/release_table.hpp"
#include "core/error/provider_error.hpp"
#include "core/software/installation_record.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/operation_intent.hpp"

namespace vss::core::software {

// What a step leaves: the Outcome once the row is finished, none while it is still active.
struct StepAnswer {
    std::optional<Outcome> outcome;
};

Result<StepAnswer> run_software_step(const PrefixMetadataLock& held, const SoftwareRequest& request);

// The names an interrupted installation may have left besides the operation's own: its
// stage and quarantine trees, then "bin/" and each distinct temporary its preparation
// record names (only once the version was promoted).
Result<std::vector<std::string>> resumed_install_scope_names(const InstallationState& state);

bool names_contain(const std::vector<std::string>& names, const std::string& name);

// For a cancellation: the record a run of the active operation left in the store without
// changing the prefix (a run the system refused at its first change): an installation still
// preparing whose stage was never made, or a removal still prepared whose tree has not
// moved. None when the store records no work of the command; the inconsistency error for
// any other record (the operation took effect, or the record is not this operation's).
Result<std::optional<SoftwareRecordKey>> unacted_operation_record(const PrefixMetadataLock& held,
                                                                  const SoftwareRequest& request);

// For a cancellation: the active update's installation, where it has not been promoted yet
// (change_made_so_far, operation_progress.hpp, says it changed nothing), is undone, its
// stage taken away whatever it holds, once the prefix outside that stage is proved as
// admitted; an operation with no installation recorded is left as it is. The refusal of an
// operation that has changed the prefix is no_longer_cancellable_error.
Result<void> undo_unpromoted_installation(const PrefixMetadataLock& held, const SoftwareRequest& request);

// Installs, exposes and completes an active install or update; a finished row answers its
// Outcome untouched. The reader is consumed on every path. `admitted_now`: the operation
// was admitted by this run (AdmittedPrefix, artifact_installation.hpp).
Result<Outcome> run_software_installation(const PrefixMetadataLock& held, const SoftwareRequest& request,
                                          const SoftwareRelease& release, const PlatformArtifact& row,
                                          archive::VerifiedArtifactReader reader, bool admitted_now = false);

// Removes the release's version for an active removal (removed false when the prefix has
// no tree of it); a finished row answers its Outcome untouched.
Result<Outcome> run_software_removal(const PrefixMetadataLock& held, const SoftwareRequest& request,
                                     const SoftwareRelease& release);

}  // namespace vss::core::software
