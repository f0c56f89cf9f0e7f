// `software`: the version trees of a prefix and which one its exposed command runs.

#include "cli/maintenance_reports.hpp"
#include "cli/report_text.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"
#include "core/software/prefix_resolution.hpp"
#include "core/software/prefix_versions.hpp"

namespace vss::cli {

core::WireResult<void> require_absolute_prefix(const std::string& prefix) {
    if (prefix.starts_with('/')) return {};
    return core::refuse(core::ProviderErrorCode::provider_unavailable,
                        "--prefix " + prefix + " is not an absolute path");
}

namespace {

// What an installation kept because it differed from what was installed: the user's to
// look at, and to delete once it is not wanted.
void report_kept(const std::string& prefix, const core::software::PrefixVersions& view, Output& output) {
    if (view.kept.empty()) return;
    output.out("\n");
    for (const std::string& name : view.kept) {
        output.out("  Kept, as it differed from what was installed: " + core::join_path(prefix, name) + "\n");
    }
}

}  // namespace

core::WireResult<void> run_software(const protocol::MaintenanceCommand& command, Output& output) {
    VSS_TRY_VOID(require_absolute_prefix(command.prefix));
    const std::string command_name(core::harness_descriptor().releases->current.command);
    const std::string prefix = core::software::resolve_software_prefix(command.prefix);
    core::software::PrefixVersions view = core::software::list_prefix_versions(prefix, command_name);
    if (view.versions.empty()) {
        output.out("No version of " + command_name + " is installed under " + prefix + ".\n");
        report_kept(prefix, view, output);
        return {};
    }
    output.out(command_name + " under " + prefix + ":\n\n");
    for (const std::string& version : view.versions) {
        output.out(std::string(view.exposed == version ? "  * " : "    ") + version + "\n");
    }
    output.out("\n");
    if (view.exposed) {
        output.out("  " + prefix + "/bin/" + command_name + " runs " + *view.exposed + "\n");
    } else {
        output.out("  Nothing is exposed: " + prefix + "/bin/" + command_name + " names no installed version.\n");
    }
    if (view.versions.size() >= 2) output.out("\n  Change it with:  rollback --to <version> --prefix " + prefix + "\n");
    report_kept(prefix, view, output);
    return {};
}

}  // namespace vss::cli
