/*
 * Answers whether an operation has changed its prefix, by setting the records of its command
 * against the names found under the prefix. change_made_so_far tries the signs in a fixed order,
 * the new `bin`, then the preparation, installation and removal records, and the first that
 * applies settles the answer. no_longer_cancellable_error puts that clause into the refusal, and
 * finish_way_out ends it with what to do instead. Nothing found is an empty answer, while a failed
 * read or decode is an error.
 */
#include "core/software/operation_progress.hpp"

#include "core/fs/path.hpp"
#include "core/software/installation_record.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_versions.hpp"
#include "core/software/preparation_record.hpp"
#include "core/software/removal_record.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

Result<std::optional<std::string>> change_made_so_far(records::HeldConnection& connection, int prefix_fd,
                                                      const std::string& prefix_path, const Intent& intent) {
    using Answer = std::optional<std::string>;
    const std::string& command = intent.intent.command;
    const std::string tree = join_path(prefix_path, intent.intent.version);
    // An update's installation makes the bin it found absent before it records anything.
    if (intent.bin_was_absent && intent.intent.kind != IntentKind::remove) {
        // The same test by which bind_software_scope sets bin_was_absent: a file or link named
        // `bin` counted as absent then, so finding one now shows no change.
        VSS_TRY(ChildKind bin, child_kind(prefix_fd, "bin"));
        if (bin == ChildKind::directory) return Answer("it has made " + join_path(prefix_path, "bin"));
    }
    // Looked for before the installation record: while a preparation record exists, the answer is
    // about the command's name in `bin`, whatever phase the installation is in.
    VSS_TRY(std::optional<std::string> switching, fetch_record(connection, preparation_key(command)));
    if (switching) {
        // Said as the listing tells what the command runs: its names switch one by one.
        const std::string exposed_path = join_path(prefix_path, "bin/" + command);
        const std::optional<std::string> runs = list_prefix_versions(prefix_path, command).exposed;
        if (runs == intent.intent.version) return Answer("it has pointed " + exposed_path + " at " + tree);
        if (runs) {
            return Answer("it has begun to switch " + exposed_path + " to " + tree + ", though it still runs " + *runs);
        }
        return Answer("it has begun to point " + exposed_path + " at " + tree);
    }
    VSS_TRY(std::optional<std::string> installing, fetch_record(connection, installation_record_key(command)));
    if (installing) {
        VSS_TRY(SoftwareInstallationRecord record, decode_software_payload(*installing));
        if (record.phase == InstallationPhase::promoted) return Answer("it has put " + tree + " in place");
        if (record.phase != InstallationPhase::promoting) return Answer();
        // Promotion first moves the tree it replaces aside, then its stage to the version's name.
        VSS_TRY(ChildKind displaced, child_kind(prefix_fd, record.quarantine));
        if (displaced != ChildKind::absent) return Answer("it has moved " + tree + " aside");
        // Where no earlier tree had the version's name, nothing was moved aside. The stage's own
        // name being gone is then the sign that the rename was done before the phase was recorded
        // as promoted.
        VSS_TRY(ChildKind stage, child_kind(prefix_fd, record.stage));
        if (stage == ChildKind::absent) return Answer("it has put " + tree + " in place");
        return Answer();
    }
    VSS_TRY(std::optional<std::string> removing, fetch_record(connection, removal_record_key(command)));
    if (removing) {
        VSS_TRY(SoftwareRemovalRecord record, decode_software_removal(*removing));
        VSS_TRY(ChildKind moved, child_kind(prefix_fd, record.quarantine));
        // The tree can be moved before the record leaves `prepared`, so the phase alone would miss
        // it: `prepared` with the quarantine name present counts as begun.
        if (record.phase != RemovalPhase::prepared || moved != ChildKind::absent) {
            return Answer("it has begun to take " + tree + " off");
        }
    }
    return Answer();
}

std::string finish_way_out(const std::string& operation_id) {
    return "apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and "
           "version made again with --operation-id " +
           operation_id + ")";
}

ProviderError no_longer_cancellable_error(const std::string& prefix_path, const std::string& change,
                                          const std::string& operation_id) {
    return make_error(ProviderErrorKind::recovery_required, "this operation has already changed " + prefix_path + " (" +
                                                                change + "); it can no longer be cancelled: " +
                                                                finish_way_out(operation_id));
}

}  // namespace vss::core::software
