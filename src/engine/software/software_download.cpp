/*
 * Turns a table of pinned releases and what a prefix currently holds into the effect lines and
 * download artifact of a software plan, or into a refusal that says why there can be no plan. The
 * release is selected first, then the prefix listing is read, and pending work or an update with
 * nothing installed ends the run before any line is written. A removal is described from the
 * listing alone, while an install or update also needs a build for this provider's platform.
 * Nothing here writes to the prefix or fetches a file, and the order in which lines are pushed is
 * the order the plan shows them.
 */
#include "engine/software/software_download.hpp"

#include <algorithm>

#include "core/fs/path.hpp"
#include "core/software/prefix_listing.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using protocol::OperationKind;

// The separator goes in before an item once the output holds text, so none leads or trails: "1.1"
// and "1.2" with " and " give "1.1 and 1.2". An empty list gives an empty string, which is why
// callers that build a sentence around the list test it first where it may be empty.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// Current version first, then the previous one if the table has it; the refusal of an unknown
// version names them in this order.
std::vector<std::string> pinned_versions(const core::ReleaseTable& table) {
    std::vector<std::string> versions{std::string(table.current.version)};
    if (table.previous) versions.emplace_back(table.previous->version);
    return versions;
}

// The opening line of an install or update, decided by what the prefix holds as its
// records tell it.
std::optional<std::string> opening_step(const core::software::PrefixListing& listed, const std::string& prefix,
                                        const std::string& version, const std::string& command) {
    // The cases run from the most specific to the least, and the first match wins. A version the
    // records list as installed is a replacement even when the command already points at it.
    const auto& versions = listed.installed;
    if (core::software::lists(versions, version)) return "replace " + version + ", which is already installed";
    // A tree of this version exists but has no record, so the line promises a condition and not a
    // plain install.
    if (core::software::lists(listed.unrecorded, version)) {
        return "take " + core::join_path(prefix, version) + " as " + version +
               " only where it holds exactly what the download makes: no record of the prefix describes it";
    }
    // The requested version is in neither list by now, so the entry point moves and the tree it
    // named stays on disk.
    if (listed.exposed) {
        return "move " + command + " from " + *listed.exposed + " to " + version + ", keeping " + *listed.exposed +
               " where it is";
    }
    // Versions are installed but the command exposes none of them. With nothing installed either,
    // there is no opening line and the steps start at the download.
    if (!versions.empty()) return "install " + version + " beside " + joined(versions, ", ") + ", which no entry point names";
    return std::nullopt;
}

}  // namespace

core::WireResult<core::SoftwareRelease> select_software_release(const core::ReleaseTable& table,
                                                                const std::optional<std::string>& requested) {
    if (!requested || *requested == table.current.version) return table.current;
    // The previous release brings its own version and artifacts but no command, so the current
    // one's is used.
    if (table.previous && *requested == table.previous->version) {
        return core::SoftwareRelease{table.previous->version, table.current.command, table.previous->artifacts,
                                     std::nullopt};
    }
    return core::refuse(ProviderErrorCode::unsupported_operation,
                        "this build names " + std::string(table.current.command) + " " +
                            joined(pinned_versions(table), " and ") + "; it cannot install " + *requested +
                            ", and installing one it does name instead would be answering a question nobody asked");
}

core::Result<core::PlatformArtifact> find_platform_artifact(const core::SoftwareRelease& release, std::string_view os,
                                                           std::string_view arch) {
    const std::string command(release.command);
    // Tested before the rows, so a release delivered elsewhere is refused even if it lists a
    // matching build.
    if (release.delivered_by) {
        return core::fail(core::ProviderErrorKind::unsupported_operation,
                          command + " is delivered by " + std::string(release.delivered_by->by) + ": " +
                              std::string(release.delivered_by->detail));
    }
    const std::string platform = std::string(os) + "/" + std::string(arch);
    // The slash is part of the prefix so that an os name matches whole and not as the start of a
    // longer one.
    const std::string os_prefix = std::string(os) + "/";
    std::vector<std::string> published;
    bool same_os = false;
    for (const core::PlatformArtifact& row : release.artifacts) {
        if (row.platform == platform) return row;
        published.emplace_back(row.platform);
        // Once one row matches the os it stays true. Asking for linux/arm64 where only
        // linux/x86_64 is published therefore reports an unsupported architecture, not an
        // unsupported platform.
        same_os = same_os || row.platform.starts_with(os_prefix);
    }
    return core::fail(same_os ? core::ProviderErrorKind::unsupported_architecture
                              : core::ProviderErrorKind::unsupported_platform,
                      command + " publishes no build for " + platform + "; it publishes " + joined(published, ", "));
}

core::WireResult<SoftwareDownloadDescription> describe_software_download(const core::ReleaseTable& table,
                                                                         const std::string& prefix,
                                                                         OperationKind operation,
                                                                         const std::optional<std::string>& requested,
                                                                         const std::string& operation_id) {
    VSS_TRY(core::SoftwareRelease release, select_software_release(table, requested));
    const std::string command(release.command);
    const std::string version(release.version);
    const std::string entry_path = "bin/" + command;
    const std::string exposed_path = core::join_path(prefix, entry_path);
    const std::string tree_path = core::join_path(prefix, version);
    // The plan's lines describe; what the apply decides it reads again under the lock.
    const core::software::PrefixListing listed = core::software::describe_prefix(prefix, command);
    // The apply of a new plan is refused while work is pending, and so is the plan, in the
    // same words; it is a refusal of now, not a state to recover (that is the pending work's).
    const bool remade = listed.pending && listed.pending->operation && !operation_id.empty() &&
                        listed.pending->operation->binding.id == operation_id &&
                        listed.pending->operation->command == command && listed.pending->operation->version == version &&
                        "software_" + std::string(core::software::intent_kind_name(listed.pending->operation->kind)) ==
                            protocol::operation_kind_name(operation);
    // A plan counts as remade when its id, command, version and operation kind all match the
    // pending operation. An empty operation_id never matches, so a caller that leaves out the
    // default argument's value is refused while work is pending.
    if (listed.pending && !remade) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            core::software::pending_operation_error(prefix, listed.pending).message);
    }

    // Recorded versions alone count here: a prefix holding just an unrecorded tree is refused too.
    // A removal is not stopped here, and gets a line saying that it removes nothing.
    if (operation == OperationKind::software_update && listed.installed.empty()) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "there is no " + command + " under " + prefix +
                                " to update; software_install is the operation that puts one there");
    }

    SoftwareDownloadDescription description;
    description.version = version;
    if (remade) {
        description.steps.push_back("finish " + listed.pending->what + ", pending under " + prefix +
                                    ": this plan is admitted as its plan");
    }
    // Returns before the platform lookup, so a removal can be planned even where the release has
    // no build for this platform, and its artifact list stays empty.
    if (operation == OperationKind::software_remove) {
        // What the removal takes off: the version's tree and its receipt, and the command's
        // names only where they expose that version; another version's exposure stays.
        const bool installed = core::software::lists(listed.installed, version);
        if (installed) {
            description.steps.push_back("remove " + tree_path + ", the " + version + " tree this provider installed");
        } else if (core::software::lists(listed.unrecorded, version)) {
            description.steps.push_back("refuse to take " + tree_path +
                                        " off: no record of the prefix describes it, and software_remove takes off "
                                        "only what this provider installed");
        } else {
            description.steps.push_back("remove nothing: " + version + " is not installed under " + prefix);
        }
        // An empty exposed value equals no version, so neither line is added when the command
        // points nowhere. Removing 1.1 while 1.2 is exposed takes the second branch and says the
        // entry point stays.
        if (installed && listed.exposed == version) {
            description.steps.push_back("remove " + exposed_path);
        } else if (listed.exposed && listed.exposed != version) {
            description.steps.push_back("leave " + exposed_path + " in place: it runs " + *listed.exposed);
        }
        std::vector<std::string> others;
        for (const std::string& v : listed.installed) {
            if (v != version) others.push_back(v);
        }
        if (!others.empty()) {
            description.steps.push_back("leave " + joined(others, ", ") + " in place: this removal is of " + version + " only");
        }
        return description;
    }

    const protocol::PlatformDescriptor platform = protocol::platform_descriptor();
    // A missing build refuses the whole plan here, before any download line is written.
    VSS_TRY(core::PlatformArtifact row, core::to_wire(find_platform_artifact(release, platform.os, platform.arch)));
    if (std::optional<std::string> opening = opening_step(listed, prefix, version, command)) {
        description.steps.push_back(std::move(*opening));
    }
    description.steps.push_back("download " + std::string(row.url) + " (" + std::to_string(row.byte_length) +
                                " bytes) in the operation's own download phase");
    description.steps.push_back("check those bytes against " + std::string(row.sha256));
    // Every archive kind but a bare executable is described as extracted. A bare executable is
    // placed under the command's name, so version 1.2 of "tool" in /opt/p becomes /opt/p/1.2/tool.
    if (row.archive != core::ArchiveKind::executable) {
        description.steps.push_back("extract them into " + tree_path + ", whose " + std::string(row.entry_point) +
                                    " is the program");
    } else {
        description.steps.push_back("place them as " + core::join_path(tree_path, command));
    }
    // "it" refers to the program named by the line just before, so this step has to follow
    // directly.
    description.steps.push_back("point " + exposed_path + " at it");
    // Built from the same row as the lines above, so the plan's text and its artifact agree. The
    // entry path here is relative to the prefix, unlike the full path shown in the steps.
    description.artifacts.push_back(protocol::SoftwareArtifact{std::string(row.platform), std::string(row.url),
                                                               std::string(row.sha256), row.byte_length, entry_path});
    return description;
}

}  // namespace vss::engine
