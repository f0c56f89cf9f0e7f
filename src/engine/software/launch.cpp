/*
 * Verifies that the command exposed in a prefix's bin directory is the installation its manifest
 * records, then executes it. launch_exposed_command resolves the paths, turns away a command that
 * leads outside the prefix, and has check_exposed_command test the file's status before
 * check_launch_installation goes through the manifest, the recorded executable's digest and the
 * launched path. The first step that fails ends the chain with a provider_unavailable refusal. The
 * checks only read, and the exec comes last.
 */
#include "engine/software/launch.hpp"

#include <optional>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/installed_version.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_holder.hpp"
#include "core/software/prefix_listing.hpp"
#include "core/software/prefix_resolution.hpp"
#include "core/software/stable_file.hpp"
#include "core/sys/sys.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::software::ExposureManifest;

// Starts with a semicolon because it is appended to messages that have not ended their sentence.
constexpr std::string_view UNRESOLVED = "; the installed chain is unresolved. Nothing has been started.";

std::unexpected<core::WireRefusal> unavailable(std::string detail) {
    return core::refuse(ProviderErrorCode::provider_unavailable, std::move(detail));
}

// `missing` means that the prefix, its bin directory or the manifest is not there; every other
// failure is `unreadable`, a command that is not a plain name included.
enum class ManifestRead { missing, unreadable };

std::unexpected<core::WireRefusal> manifest_refusal(ManifestRead what, const std::string& manifest_path) {
    if (what == ManifestRead::missing) return unavailable(manifest_path + " is missing" + std::string(UNRESOLVED));
    return unavailable(manifest_path + " exists and could not be read" + std::string(UNRESOLVED));
}

// The manifest's bytes, or why there are none.
std::expected<std::string, ManifestRead> read_manifest(const std::string& prefix, const std::string& command) {
    // The command becomes part of a file name below, so it is tested before anything is opened
    // here.
    if (!core::software::is_plain_name(command)) return std::unexpected(ManifestRead::unreadable);
    auto root = core::software::open_prefix_directory(prefix);
    if (!root) {
        // The failed open does not tell absence from other trouble, so the name itself is
        // examined. A dangling link at the prefix still exists for lstat and therefore reads as
        // unreadable, not missing.
        auto st = core::sys::lstat(prefix);
        if (!st && st.error().not_found()) return std::unexpected(ManifestRead::missing);
        return std::unexpected(ManifestRead::unreadable);
    }
    auto bin = core::software::open_child_directory(root->get(), "bin");
    if (!bin) return std::unexpected(ManifestRead::unreadable);
    // Two levels of result: an error above means that bin could not be opened, an empty value here
    // that it does not exist. The manifest read below follows the same pattern.
    if (!*bin) return std::unexpected(ManifestRead::missing);
    // Read through the bin descriptor already held, so replacing the prefix path in between cannot
    // lead to another directory's manifest.
    auto bytes = core::software::read_stable_file((*bin)->get(), core::software::exposure_manifest_file_name(command),
                                                  core::software::EXPOSURE_MANIFEST_LIMIT);
    if (!bytes) return std::unexpected(ManifestRead::unreadable);
    if (!*bytes) return std::unexpected(ManifestRead::missing);
    return std::move(**bytes);
}

// The name must be longer than the suffix, and case counts: "tool.cmd" is a launcher script, while
// ".cmd" and "tool.CMD" are not.
bool is_launcher_script(std::string_view name) {
    for (std::string_view suffix : {".cmd", ".bat"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    }
    return false;
}

// The launched path names the verified executable: a link resolving to it, a launcher
// script naming it, or a file with its bytes.
core::WireResult<void> check_launched_path(const std::string& launched, const std::string& executable,
                                           const std::string& digest) {
    // readlink succeeds only on a link; a regular file fails here and falls through to the two
    // other forms.
    if (auto target = core::sys::readlink(launched)) {
        std::string resolved_target = *target;
        if (!resolved_target.starts_with('/')) {
            // A relative link counts from the directory holding it: "../lib/tool" at /p/bin/tool
            // becomes /p/bin/../lib/tool, which realpath turns into /p/lib/tool when no further
            // links are involved.
            resolved_target = core::join_path(core::parent_path(launched).value_or(""), resolved_target);
        }
        // Both sides are resolved, so links within the executable's own path do not cause a false
        // difference. A side that cannot be resolved counts as a mismatch.
        auto a = core::sys::realpath(resolved_target);
        auto b = core::sys::realpath(executable);
        if (!a || !b || *a != *b) return unavailable(launched + " no longer names " + executable + "; nothing has been started");
        return {};
    }
    const std::string name = core::file_name(launched).value_or("");
    if (is_launcher_script(name)) {
        auto fd = core::sys::open(launched, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        auto text = fd ? core::sys::read_to_end(fd->get(), launched) : std::unexpected(fd.error());
        if (!text) return unavailable(launched + " could not be read: " + text.error().text());
        // A script's bytes cannot match the executable's digest, so it has to contain the
        // executable's full path, joined from the prefix, as plain text.
        if (text->find(executable) == std::string::npos) {
            return unavailable(launched + " is a launcher that does not name " + executable + "; nothing has been started");
        }
        return {};
    }
    // What remains has to be a copy of the executable, byte for byte.
    auto found = core::hash_file_sha256(launched);
    if (!found) return unavailable(launched + " could not be read: " + found.error().source.value_or(found.error().message));
    if (*found != digest) {
        return unavailable(launched + " is not the payload recorded at " + executable + "; nothing has been started");
    }
    return {};
}

}  // namespace

// The order matters: the schema is settled before the manifest's fields are relied on, its paths
// are checked before one is joined to the prefix, and the launched path is compared last, against
// an executable whose digest has already matched the record.
core::WireResult<void> check_launch_installation(const std::string& prefix, const std::string& command,
                                                 const std::string& launched) {
    const std::string manifest_path =
        core::join_path(core::join_path(prefix, "bin"), core::software::exposure_manifest_file_name(command));
    auto bytes = read_manifest(prefix, command);
    if (!bytes) return manifest_refusal(bytes.error(), manifest_path);
    auto decoded = core::software::decode_exposure_manifest(*bytes);
    const std::string unusable = manifest_path + " is not a usable launch receipt" + std::string(UNRESOLVED);
    if (!decoded) return unavailable(unusable);
    const ExposureManifest& manifest = *decoded;
    if (manifest.schema_version != 1) {
        return unavailable(manifest_path + " names schema " + std::to_string(manifest.schema_version) +
                           ", which this build does not verify" + std::string(UNRESOLVED));
    }
    // An absolute path or ".." must never start a program outside the prefix.
    if (!core::software::exposure_manifest_paths_usable(manifest)) return unavailable(unusable);

    const std::string executable = core::join_path(prefix, manifest.executable);
    auto digest = core::hash_file_sha256(executable);
    if (!digest) {
        return unavailable(manifest_path + " names " + manifest.executable + " and it could not be read: " +
                           digest.error().source.value_or(digest.error().message));
    }
    if (*digest != manifest.executable_sha256) {
        return unavailable(manifest.executable + " is not the " + manifest.version +
                           " this provider installed: recorded " + manifest.executable_sha256 + ", found " + *digest +
                           ". Nothing has been started. software_install of " + manifest.version +
                           " puts the pinned bytes back.");
    }
    // Hands on the digest just measured, equal to the recorded one by now, so the executable is
    // not hashed again.
    return check_launched_path(launched, executable, *digest);
}

namespace {

// The exposed command is an executable regular file (links followed) and the installation
// its manifest records.
core::WireResult<void> check_exposed_command(const std::string& prefix, const std::string& command,
                                             const std::string& launched) {
    // Links are followed, so a dangling link is reported as not installed.
    auto st = core::sys::stat(launched);
    if (!st) {
        return unavailable(command + " is not installed under " + prefix + ": " + st.error().text() +
                           "; run software_install first");
    }
    if (!S_ISREG(st->st_mode)) return unavailable(launched + " is not a regular file");
    // One execute bit of the three is enough: mode 0644 is refused and 0744 passes. Whether this
    // user may execute the file is left to the exec itself.
    if ((st->st_mode & 0111) == 0) return unavailable(launched + " exists but this host cannot execute it");
    return check_launch_installation(prefix, command, launched);
}

}  // namespace

// The variable names come from the harness descriptor, so they are not spelled out here.
std::vector<std::pair<std::string, std::string>> launch_environment(const std::string& target) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    return {{std::string(d.home_variable), protocol::copy_plan_string(target)},
            {std::string(d.autoupdater_variable), "1"}};
}

// Returns only when the launch failed, hence the plain refusal as its type: a successful exec
// replaces this process.
core::WireRefusal launch_exposed_command(const protocol::LaunchRequest& request) {
    const std::string command(core::harness_descriptor().releases->current.command);
    const std::string prefix = core::software::resolve_software_prefix(request.prefix);
    const std::string launched = core::join_path(core::join_path(prefix, "bin"), command);
    // A prefix moved or copied whole: its command leads into the old path, whose program
    // (where it is still there) is not this prefix's to start.
    if (auto outside = core::software::list_prefix_versions(prefix, command).outside) {
        return core::WireRefusal::refusal(ProviderErrorCode::provider_unavailable,
                                          core::software::outside_link_text(prefix, command, *outside) +
                                              "; nothing has been started");
    }
    if (auto checked = check_exposed_command(prefix, command, launched); !checked) {
        // While a switch renames the command's three names one by one, they describe two
        // versions at once: read once more, and where they still disagree while another run
        // holds the prefix, that run is what to wait for.
        checked = check_exposed_command(prefix, command, launched);
        // Asked only after the second failure, so a command that is wrong while nobody changes the
        // prefix gets its own specific refusal.
        if (!checked && core::software::prefix_changing_now(prefix)) {
            return core::WireRefusal::refusal(
                ProviderErrorCode::provider_unavailable,
                launched + " does not name one whole installation while another " +
                    std::string(core::PROGRAM_NAME) + " run is changing " + prefix +
                    "; nothing has been started; run this again when it ends");
        }
        // Reports the second check's refusal; the first may describe a state that has since
        // passed.
        if (!checked) return checked.error();
    }

    // The launched path is also the program's own argument zero; the forwarded arguments follow in
    // their given order.
    std::vector<std::string> argv{launched};
    argv.insert(argv.end(), request.forwarded.begin(), request.forwarded.end());
    core::sys::SysError failed =
        core::sys::execv_with_environment(launched, argv, launch_environment(request.target));
    return core::WireRefusal::refusal(ProviderErrorCode::provider_unavailable,
                                      launched + " could not be started: " + failed.text());
}

}  // namespace vss::engine
