#pragma once
// What a prefix holds of a command as its records tell it, for `software`, `rollback`, the
// plan of an install or update and the checks before one is admitted: the versions
// installed (a version tree its receipt records), which of them the command exposes, what
// an installation kept, the directories at a version's name that no record describes (the
// user's, not this provider's, which nothing here treats as installed), and the work
// pending. Read without the prefix lock; nothing is written. The directory view is
// list_prefix_versions's, which never fails; a records store that cannot be read fails
// with its own error, or, for what only describes the prefix, leaves that view.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/release_table.hpp"
#include "core/error/provider_error.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_versions.hpp"

namespace vss::core::software {

struct PrefixListing {
    std::vector<std::string> installed;  // ascending by bytes
    std::optional<std::string> exposed;  // one of `installed`
    // What `bin/<command>` runs where that is the version a pending installation has put
    // in place (no receipt yet, so not `exposed`).
    std::optional<std::string> exposed_pending;
    std::vector<std::string> kept;
    // Directories at a version's name with no receipt, other than the one an installation
    // in progress has promoted there.
    std::vector<std::string> unrecorded;
    std::optional<PendingWork> pending;
    // The view's entries whose names are not UTF-8 (prefix_versions.hpp), which stop every
    // plan here until renamed.
    std::vector<std::string> unrecordable;
    // The command's link leading out of the prefix (prefix_versions.hpp), with the version it
    // names where that is installed here: its install points the link again.
    std::optional<PrefixVersions::OutsideLink> outside;
    // Set by describe_prefix alone: why the records could not be read, in which case
    // `installed` is every directory at a version's name and nothing is pending or
    // unrecorded.
    std::optional<std::string> records_unread;
    // Set by describe_prefix alone: where work is pending or the records could not be read,
    // whether another live run holds the prefix (prefix_holder.hpp), whose work that is.
    bool changing_now = false;
};

Result<PrefixListing> list_prefix(const std::string& prefix, std::string_view command);

// For the listing, the plan's lines and rollback's usage text, which decide nothing: where
// the records cannot be read (another account's prefix, a writer holding them), the
// directory view with the reason, rather than no answer at all.
PrefixListing describe_prefix(const std::string& prefix, std::string_view command);

bool lists(const std::vector<std::string>& versions, std::string_view version);

// What the listing and launch say of the command's link leading out of the prefix (a
// prefix moved or copied whole): "<prefix>/bin/<command> leads outside the prefix, to
// <target>", and, where it names a version installed here, "; rollback --to <version>
// --prefix <prefix> points it here".
std::string outside_link_text(const std::string& prefix, std::string_view command,
                              const PrefixVersions::OutsideLink& outside);

// "<prefix>/<version> is not a version this provider installed: no record of the prefix
// describes it" followed by `rest` (which says why that stops the request and the way
// out), recovery_required.
ProviderError unrecorded_version_error(const std::string& prefix_path, std::string_view version,
                                       std::string_view rest);

// The same for another entry at a name an installation makes (`path` below the prefix:
// "bin", "bin/vesk"): "<prefix>/<path> is not what this provider installed: no record of
// the prefix describes it" followed by `rest`, recovery_required.
ProviderError unrecorded_entry_error(const std::string& prefix_path, std::string_view path, std::string_view rest);

// The way out that takes such a directory as installed, for a version the table pins:
// ", or, where it holds exactly the download of <version>, software_install of <version>
// takes it as installed" (and, with `then`, ", after which <then>"); empty for any other
// version.
std::string adoption_way_out(std::string_view version, const ReleaseTable& table, std::string_view then = {});

// Why an install or update stops at such a directory, and the way out: ", and it does not
// hold what the download of <version> makes; move it away, then <then>".
std::string not_the_download(std::string_view version, std::string_view then);

}  // namespace vss::core::software
