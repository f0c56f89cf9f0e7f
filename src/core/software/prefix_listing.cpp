/*
 * Sorts the versions of a command found in a prefix by what the records store says of them, and
 * words the messages about those that do not fit. The directory is read first, then the store is
 * consulted to split that view into installed, unrecorded and in-progress entries. One entry point
 * passes a failed reading on as an error, while the other falls back to the bare directory view
 * and keeps the failure's message beside it.
 */
#include "core/software/prefix_listing.hpp"

#include <algorithm>

#include "core/fs/path.hpp"
#include "core/software/copied_prefix.hpp"
#include "core/software/installation_record.hpp"
#include "core/records/held_directory.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_holder.hpp"
#include "core/software/prefix_versions.hpp"
#include "core/software/software_records.hpp"
#include "core/text/shell_word.hpp"

namespace vss::core::software {

bool lists(const std::vector<std::string>& versions, std::string_view version) {
    return std::find(versions.begin(), versions.end(), version) != versions.end();
}

namespace {

// The version an installation in progress has put at its version's name (promoted, or
// being promoted), which is that installation's and no one else's.
Result<std::optional<std::string>> promoted_installation(records::HeldConnection& connection,
                                                         std::string_view command) {
    using Answer = std::optional<std::string>;
    // The key is made from the command alone, so one installation record per command is
    // considered.
    VSS_TRY(std::optional<std::string> payload, fetch_record(connection, installation_record_key(command)));
    if (!payload) return Answer();
    VSS_TRY(SoftwareInstallationRecord record, decode_software_payload(*payload));
    // In any other phase the version is not claimed, and a directory at its name is then judged by
    // its receipt alone.
    if (record.phase != InstallationPhase::promoting && record.phase != InstallationPhase::promoted) return Answer();
    return Answer(std::move(record.version));
}

// Takes the view by value because its parts are moved out one by one.
Result<PrefixListing> listing_of(PrefixVersions view, const std::string& prefix, std::string_view command) {
    PrefixListing listing;
    listing.kept = std::move(view.kept);
    listing.unrecordable = std::move(view.unrecordable);
    VSS_TRY(std::optional<sys::UniqueFd> root, open_prefix_for_check(prefix));
    // With no root to open, only the kept and unrecordable entries are reported; versions and
    // links in the view are dropped.
    if (!root) return listing;
    // One reading of the store for all of it; without a store nothing is recorded. A store
    // bound to another directory is the one of a prefix put back from a copy, which is the
    // same prefix (copied_prefix.hpp): its next writing request records it so.
    VSS_TRY(std::optional<StoreOfCopy> opened, open_software_records_of_copy(root->get(), false));
    std::optional<records::HeldConnection> store;
    std::optional<std::string> installing;
    if (opened) {
        store = std::move(opened->connection);
        VSS_TRY_VOID(refuse_copied_while_changing(*store, opened->other_owner.has_value(), prefix));
        VSS_TRY(listing.pending, pending_work(*store, prefix, command));
        VSS_TRY(installing, promoted_installation(*store, command));
    }
    // With 1.0, 1.1 and 1.2 on disk, a record for 1.0 and an installation promoting 1.1, installed
    // gets 1.0, unrecorded gets 1.2, and 1.1 goes in neither. Without a store, all three are
    // unrecorded.
    for (std::string& version : view.versions) {
        bool receipted = false;
        // A name that is not plain is never turned into a record key; it counts as having no
        // receipt instead of failing the listing.
        if (store && is_plain_name(version)) {
            VSS_TRY(SoftwareRecordKey key, validated_record_name(command, version));
            VSS_TRY(receipted, record_exists(*store, key));
        }
        if (receipted) {
            listing.installed.push_back(std::move(version));
        } else if (installing != version) {
            listing.unrecorded.push_back(std::move(version));
        }
    }
    // Must follow the loop, which fills the installed list. An exposed version that is neither
    // installed nor being installed is left out of both fields. The repeated check of view.exposed
    // matters, since two empty optionals compare equal.
    if (view.exposed && lists(listing.installed, *view.exposed)) {
        listing.exposed = std::move(view.exposed);
    } else if (view.exposed && installing == view.exposed) {
        listing.exposed_pending = std::move(view.exposed);
    }
    listing.outside = std::move(view.outside);
    // An outside link keeps its target, but its version survives only if installed here, because
    // outside_link_text offers a rollback to it.
    if (listing.outside && listing.outside->version && !lists(listing.installed, *listing.outside->version)) {
        listing.outside->version.reset();
    }
    return listing;
}

}  // namespace

Result<PrefixListing> list_prefix(const std::string& prefix, std::string_view command) {
    return listing_of(list_prefix_versions(prefix, command), prefix, command);
}

PrefixListing describe_prefix(const std::string& prefix, std::string_view command) {
    PrefixVersions view = list_prefix_versions(prefix, command);
    // Passes a copy, so the view is still whole for the fallback below.
    Result<PrefixListing> listed = listing_of(view, prefix, command);
    if (listed) {
        // The lock is probed only when the listing has pending work.
        listed->changing_now = listed->pending && prefix_changing_now(prefix);
        return std::move(*listed);
    }
    PrefixListing listing;
    // Here installed means merely found on disk: no receipt was checked, and records_unread marks
    // the listing as such.
    listing.installed = std::move(view.versions);
    listing.exposed = std::move(view.exposed);
    listing.kept = std::move(view.kept);
    listing.unrecordable = std::move(view.unrecordable);
    listing.outside = std::move(view.outside);
    // Records a writer holds are being changed right now, whoever holds the prefix's lock.
    listing.changing_now = listed.error().message == records::METADATA_HELD_ELSEWHERE_MESSAGE ||
                           prefix_changing_now(prefix);
    // Moved out last, as the comparison above still reads the message.
    listing.records_unread = std::move(listed.error().message);
    return listing;
}

// The rest is appended without a separator, so it must bring its own, as the texts of
// adoption_way_out and not_the_download do with their leading comma.
ProviderError unrecorded_version_error(const std::string& prefix_path, std::string_view version,
                                       std::string_view rest) {
    return make_error(ProviderErrorKind::recovery_required,
                      join_path(prefix_path, std::string(version)) +
                          " is not a version this provider installed: no record of the prefix describes it" +
                          std::string(rest));
}

ProviderError unrecorded_entry_error(const std::string& prefix_path, std::string_view path, std::string_view rest) {
    return make_error(ProviderErrorKind::recovery_required,
                      join_path(prefix_path, std::string(path)) +
                          " is not what this provider installed: no record of the prefix describes it" +
                          std::string(rest));
}

// Empty unless the version is the table's current or previous one. With current 2.1 and previous
// 2.0, asking for 1.9 gives "", while 2.0 gives the hint, extended by the follow-up step if one is
// passed.
std::string adoption_way_out(std::string_view version, const ReleaseTable& table, std::string_view then) {
    if (version != table.current.version && (!table.previous || version != table.previous->version)) return "";
    const std::string v(version);
    std::string text = ", or, where it holds exactly the download of " + v + ", software_install of " + v +
                       " takes it as installed";
    if (!then.empty()) text += ", after which " + std::string(then);
    return text;
}

// The follow-up step is not optional here: the sentence ends in "then" followed by it.
std::string not_the_download(std::string_view version, std::string_view then) {
    return ", and it does not hold what the download of " + std::string(version) + " makes; move it away, then " +
           std::string(then);
}

std::string outside_link_text(const std::string& prefix, std::string_view command,
                              const PrefixVersions::OutsideLink& outside) {
    std::string text = join_path(prefix, "bin/" + std::string(command)) + " leads outside the prefix, to " + outside.target;
    // The prefix goes through shell_word here because it stands in a command line, unlike the
    // plain path above.
    if (outside.version) text += "; rollback --to " + *outside.version + " --prefix " + shell_word(prefix) + " points it here";
    return text;
}

}  // namespace vss::core::software
