// `software`: the version trees of a prefix and which one its exposed command runs.

#include "cli/maintenance_reports.hpp"
#include "cli/report_text.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"
#include "core/software/prefix_tree.hpp"
#include "core/software/prefix_resolution.hpp"
#include "core/software/prefix_listing.hpp"
#include "core/sys/sys.hpp"
#include "core/text/terminal_text.hpp"

namespace vss::cli {

core::WireResult<void> require_absolute_prefix(const std::string& prefix) {
    // An empty text does not start with a slash either, so it is refused here too.
    if (prefix.starts_with('/')) return {};
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        "--prefix " + prefix + " is not an absolute path");
}

core::WireResult<void> require_prefix_directory(const std::string& prefix, std::string_view command, bool required) {
    auto st = core::sys::stat(prefix);
    if (st && !S_ISDIR(st->st_mode)) {
        return core::refuse(core::ProviderErrorCode::provider_unavailable, "--prefix " + prefix + " is not a directory");
    }
    // A missing path is refused just when the caller requires it; a missing path that is not
    // required, and any other stat error, fall through to success. run_software passes false, so a
    // prefix that is not there goes on to be described instead of refused.
    if (!st && st.error().not_found() && required) {
        return core::refuse(core::ProviderErrorCode::provider_unavailable,
                            "--prefix " + prefix + " does not exist; it holds no installed version of " +
                                std::string(command));
    }
    return {};
}

namespace {

namespace sw = core::software;
using core::text::escaped_for_terminal;
using core::text::shell_word_for_terminal;

// What the listing names besides the installed versions: a directory at a version's name
// that is not this provider's, the work pending, and what an installation kept because it
// differed from what was installed (the user's to look at, and to delete once not wanted).
void report_beside(const std::string& prefix, const sw::PrefixListing& listing, Output& output) {
    // One blank line sets off whichever of these notes comes first. The kept names are not part of
    // the test because they print a blank line of their own further down.
    if (!listing.unrecorded.empty() || !listing.unrecordable.empty() || listing.pending || listing.records_unread) {
        output.out("\n");
    }
    if (listing.records_unread && listing.changing_now) {
        output.out("  An operation is changing this prefix right now, so every directory at a version's name is "
                   "listed, whether this provider installed it or not; run this again when it ends.\n");
    } else if (listing.records_unread) {
        output.out("  The records in " + escaped_for_terminal(core::join_path(prefix, std::string(sw::PREFIX_METADATA_DIR_NAME))) +
                   " could not be read (" + escaped_for_terminal(*listing.records_unread) +
                   "), so every directory at a version's name is listed, whether this provider installed it or not.\n");
    }
    // The error is built for its message alone, which becomes a line of the listing; the command
    // does not fail because of such a directory.
    for (const std::string& version : listing.unrecorded) {
        output.out("  " +
                   escaped_for_terminal(sw::unrecorded_version_error(
                                            prefix, version,
                                            "; move it away" +
                                                sw::adoption_way_out(version, *core::harness_descriptor().releases))
                                            .message) +
                   "\n");
    }
    for (const std::string& name : listing.unrecordable) {
        output.out("  " + core::unrecordable_name_message(core::join_path(prefix, name)) + "\n");
    }
    if (listing.pending && listing.changing_now) {
        // Its work, not anything to recover.
        output.out("  An operation is changing this prefix right now; run this again when it ends.\n");
    } else if (listing.pending) {
        output.out("  Pending: " + escaped_for_terminal(listing.pending->what + "; " + listing.pending->way_out) + "\n");
    }
    if (listing.kept.empty()) return;
    output.out("\n");
    for (const std::string& name : listing.kept) {
        output.out("  Kept, as it differed from what was installed: " + escaped_for_terminal(core::join_path(prefix, name)) +
                   "\n");
    }
}

}  // namespace

// Once the prefix has passed its two checks nothing here refuses: trouble met while listing
// arrives in fields such as `records_unread` and `pending`, is printed by report_beside, and the
// command still succeeds.
core::WireResult<void> run_software(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY_VOID(require_absolute_prefix(command.prefix));
    const std::string command_name(core::harness_descriptor().releases->current.command);
    const std::string prefix = sw::resolve_software_prefix(command.prefix);
    VSS_TRY_VOID(require_prefix_directory(prefix, command_name, false));
    const std::string shown = escaped_for_terminal(prefix);
    const sw::PrefixListing listing = sw::describe_prefix(prefix, command_name);
    // With no version installed there may still be unrecorded directories, pending work or kept
    // names to tell, so report_beside runs on this path as well.
    if (listing.installed.empty()) {
        output.out("No version of " + command_name + " is installed under " + shown + ".\n");
        report_beside(prefix, listing, output);
        return {};
    }
    output.out(command_name + " under " + shown + ":\n\n");
    for (const std::string& version : listing.installed) {
        // `exposed` is optional, and an empty one equals no version, so no star is printed then.
        // With 1.0 and 1.1 installed and 1.1 exposed, the lines are "    1.0" and "  * 1.1"; both
        // lead-ins are four characters wide, which keeps the names aligned.
        output.out(std::string(listing.exposed == version ? "  * " : "    ") + escaped_for_terminal(version) + "\n");
    }
    output.out("\n");
    // The order of the cases decides: an exposed version wins, then one a pending operation has
    // put in place, then a link leading outside the prefix; the last branch is left for a command
    // that fits none of these.
    if (listing.exposed) {
        output.out("  " + shown + "/bin/" + command_name + " runs " + escaped_for_terminal(*listing.exposed) + "\n");
    } else if (listing.exposed_pending) {
        output.out("  " + shown + "/bin/" + command_name + " runs " + escaped_for_terminal(*listing.exposed_pending) +
                   ", which the pending operation has put in place\n");
    } else if (listing.outside) {
        // A prefix moved whole: its command still leads into the path it had.
        output.out("  Nothing is exposed: " +
                   escaped_for_terminal(sw::outside_link_text(prefix, command_name, *listing.outside)) + ".\n");
    } else {
        output.out("  Nothing is exposed: " + shown + "/bin/" + command_name + " names no installed version.\n");
    }
    // A rollback waits for what is pending, and is offered only between versions the
    // records vouch for, from a command that leads into this prefix.
    if (listing.installed.size() >= 2 && !listing.pending && !listing.records_unread && !listing.outside) {
        // `exposed` is not among the conditions, so this line also appears when the command names
        // no installed version but two or more are there to choose from.
        output.out("\n  Change it with:  rollback --to <version> --prefix " + shell_word_for_terminal(prefix) + "\n");
    }
    report_beside(prefix, listing, output);
    return {};
}

}  // namespace vss::cli
