#pragma once
// Installing a verified download as a version tree of a prefix, for an admitted install
// or update operation. The artifact is extracted into a fresh stage directory, sealed by
// its stage digest and moved to the version name by a rename; an earlier tree of that
// version is first moved to the quarantine name and removed only once the new tree is
// exposed. Every step is announced in the installation record before it changes the file
// system (installation_record.hpp), so an interruption leaves a state the record
// describes exactly, completed or undone by installation_recovery.hpp.
//
// A version with a receipt is put right whatever its tree holds now, when it is gone or
// when a file or a link stands in its place, and so is an exposure in `bin` the records
// hold (recorded_exposure.hpp), and a `bin` that is no directory where the command has
// receipts: what differs from the records, the earlier tree, what stood in its place or in
// `bin`'s, or a name of `bin`, is kept whole under its kept name (kept_paths.hpp), never
// removed.
//
// Failures: integrity_mismatch for an artifact that is not the compiled one or an archive
// without its entry point; the errors of the extractors, the reader, the store and the
// exposure as they report them; the software inconsistency error for everything else.
// Nothing is rolled back here.

#include <cstdint>
#include <string>

#include "core/archive/verified_artifact_reader.hpp"
#include "core/descriptor/release_table.hpp"
#include "core/error/provider_error.hpp"
#include "core/software/installation_record.hpp"
#include "core/software/operation_intent.hpp"
#include "core/software/operation_reference.hpp"

namespace vss::core::software {

// The operation as admitted, against which an installation decides what it keeps aside
// before it records anything (kept_paths.hpp): a `bin` that is no directory only where
// admission found none, and, for an operation admitted by this very run, only while the
// prefix is still as admitted (its initial digest), so that nothing changed since is taken
// for a damage found. Without it nothing is kept aside then.
struct AdmittedPrefix {
    const Intent* intent = nullptr;
    bool this_run = false;
};

struct InstalledVersion {
    std::string version;
    std::string tree_path;     // the prefix joined with the version
    std::string command_path;  // the prefix joined with bin and the command
    std::uint64_t files = 0;   // entries the extraction produced
};

Result<InstalledVersion> install_software_artifact(const SoftwareRelease& release, const PlatformArtifact& row,
                                                   archive::VerifiedArtifactReader reader,
                                                   const std::string& prefix_path,
                                                   const OperationReference& operation,
                                                   const AdmittedPrefix& admitted = {});

// Seals the extracted stage and renames it to the version name (the earlier tree to the
// quarantine name first), recording phase promoting before and promoted after. An earlier
// tree without a receipt must still hold its recorded digest, and the stage the same.
Result<void> promote_stage(InstallationState& state);

// A promoted installation whose tree the user deleted, changed or replaced, once recovery
// has kept what stood at the version's name (installation_recovery.hpp): the tree is made
// anew from the download under the stage's name (its identity, then its seal recorded, the
// record promoted throughout), moved to the version's name, exposed and finished as any
// installation. The reader is consumed on every path.
Result<void> remake_version_tree(InstallationState state, const PlatformArtifact& row,
                                 archive::VerifiedArtifactReader reader);

// Exposes the member of the new version tree as the command in bin. An exposure name the
// user copied anew with what the records give it is taken as the exposure found, and the
// record says so before the switch starts.
Result<void> expose_installed_version(InstallationState& state);

}  // namespace vss::core::software
