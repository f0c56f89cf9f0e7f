/*
 * Builds the Intent that admission records for a request, from the release and the prefix as it
 * is. bind_software_scope checks the request, fills the Intent's fields, then takes two digests of
 * the same tree, one whole and one without the names of software_scope_names. A later digest can
 * be compared with these only while the Intent's scope fields stay the same, since
 * software_scope_digest reads them from it.
 */
#include "core/software/operation_scope.hpp"

#include <algorithm>
#include <set>

#include "core/digest/sha256.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_tree.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stage_digest.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

constexpr std::string_view PROVIDER_PLATFORM = "linux/x86_64";

}  // namespace

std::string release_entry_point(const SoftwareRelease& release) {
    // Artifact rows of a release with delivered_by are not looked at: its command is the answer.
    if (!release.delivered_by) {
        for (const PlatformArtifact& row : release.artifacts) {
            if (row.platform == PROVIDER_PLATFORM) return std::string(row.entry_point);
        }
    }
    if (release.delivered_by || release.artifacts.empty()) return std::string(release.command);
    return std::string(release.artifacts.front().entry_point);
}

std::vector<std::string> software_scope_names(const Intent& intent) {
    const std::string& command = intent.intent.command;
    return {intent.intent.version, "bin/" + command, "bin/." + command + ".version",
            "bin/." + command + ".manifest.json"};
}

Result<std::string> software_scope_digest(int prefix_fd, const std::string& shown_prefix, const Intent& intent,
                                          const std::vector<std::string>& excluded) {
    PrefixWalk walk;
    walk.shown_root = shown_prefix;
    walk.start = sys::monotonic_nanos();
    walk.excluded_paths = std::set<std::string>(excluded.begin(), excluded.end());
    walk.feed_identities = true;
    // A `bin` that the operation makes would otherwise show as a change outside its scope,
    // although its own names in it are excluded.
    walk.omit_bin_record = intent.bin_was_absent;
    walk.kept_aside_version = intent.intent.version;
    walk.kept_aside_command = intent.intent.command;
    walk.omit_directory_modes = true;
    digest_update_framed(walk.digest, OPERATION_SCOPE_DIGEST_TAG);
    VSS_TRY_VOID(observe_prefix_tree(walk, prefix_fd, "", 0, intent.control));
    return walk.digest.finish_text();
}

Result<void> check_software_request(const SoftwareRequest& request, const SoftwareRelease& release) {
    VSS_TRY_VOID(check_operation_reference(request.binding));
    // The version and the command become path components, as in `bin/<command>`, so a name that is
    // not plain is refused before a path is built from it.
    if (!is_plain_name(request.command) || !is_plain_name(request.version)) return software_inconsistency_into();
    if (request.command != release.command || request.version != release.version) {
        return software_inconsistency_into();
    }
    if (!is_plain_name(SOFTWARE_CONTROL_NAME)) return software_inconsistency_into();
    return {};
}

Result<Intent> bind_software_scope(int prefix_fd, const std::string& shown_prefix, const SoftwareRequest& request,
                                   const SoftwareRelease& release, const std::optional<PrefixAllocation>& allocation) {
    VSS_TRY_VOID(check_software_request(request, release));
    Intent intent;
    intent.member = release_entry_point(release);
    if (intent.member.empty()) intent.member = request.command;
    // A file or a link where `bin` goes is no `bin`: an installation keeps it aside (where the
    // records say it installed one) and makes `bin` anew, as for a prefix without one.
    VSS_TRY(ChildKind bin, child_kind(prefix_fd, "bin"));
    intent.bin_was_absent = bin != ChildKind::directory;
    intent.intent = request;
    intent.schema_version = 1;
    intent.control = std::string(SOFTWARE_CONTROL_NAME);
    intent.allocation = allocation;
    VSS_TRY(intent.root_identity, read_fd_identity(prefix_fd));
    // Both digests read bin_was_absent, the version, the command and the control name from
    // `intent`, so those must be filled in above; a digest taken earlier would describe another
    // scope.
    VSS_TRY(intent.initial_digest, software_scope_digest(prefix_fd, shown_prefix, intent, {}));
    VSS_TRY(intent.outside_digest, software_scope_digest(prefix_fd, shown_prefix, intent, software_scope_names(intent)));
    VSS_TRY_VOID(validate_operation_intent(intent));
    return intent;
}

}  // namespace vss::core::software
