/*
 * Turns a claim about a bundle file into a ValidatedBundle, or into the first refusal met on the
 * way. validate_bundle_v2 opens the file, holds its size and hash against the claim, and hands the
 * bytes in a shared buffer to read_bundle, which parses the archive and manifest and then checks
 * scope, file paths and component kinds against the harness descriptor. The steps are ordered so
 * that each relies on what the earlier ones settled, and the first failure ends the run. No state
 * is kept between calls. validate_bundle_answer turns either outcome into the JSON answer.
 */
#include "engine/bundle/bundle_validation.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/fs/regular_file.hpp"
#include "core/sys/sys.hpp"
#include "engine/facts/projection_profile.hpp"
#include "protocol/bundle/bundle_adaptations.hpp"
#include "protocol/bundle/bundle_file_set.hpp"
#include "protocol/bundle/bundle_members.hpp"
#include "protocol/bundle/bundle_zip.hpp"
#include "protocol/plan/plan.hpp"
#include "protocol/plan/plan_artifact.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::WireResult;

// The bundle protocol this reader speaks.
constexpr std::uint32_t BUNDLE_PROTOCOL_VERSION = 1;

// Failing to open, examine, allocate for or read the file carries the same digest_mismatch code as
// wrong bytes, so a caller can tell these cases apart by the text alone.
std::unexpected<core::WireRefusal> unreadable(const std::string& path, const std::string& why) {
    return core::refuse(ProviderErrorCode::digest_mismatch, "cannot read the bundle at " + path + ": " + why);
}

// Serves both the comparison with the file's status and the two checks made while reading, so
// `actual` may be a count of bytes reached instead of a full file size.
std::unexpected<core::WireRefusal> size_differs(std::uint64_t actual, std::uint64_t claimed) {
    return core::refuse(ProviderErrorCode::digest_mismatch,
                        "the artifact is " + std::to_string(actual) + " bytes, not " + std::to_string(claimed));
}

std::string non_regular_text(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory, not a regular file";
    return "it is a " + std::string(core::special_file_type(mode)) + ", not a regular file";
}

// Opened without blocking (a named pipe cannot stall the open) and examined through the
// descriptor, so a pipe or a device is refused before a byte of it is read.
WireResult<core::OpenedEntry> open_bundle(const std::string& path) {
    // O_NOCTTY keeps a terminal named by the path from becoming the controlling terminal, and
    // O_CLOEXEC keeps the descriptor from passing to a program this process executes.
    auto fd = core::sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd) return unreadable(path, fd.error().text());
    // Asking the descriptor and not the path ties the type and size to the very file that will be
    // read, even if the path is pointed at another file in the meantime.
    auto status = core::sys::fstat(fd->get(), path);
    if (!status) return unreadable(path, status.error().text());
    if (!S_ISREG(status->st_mode)) return unreadable(path, non_regular_text(status->st_mode));
    return core::OpenedEntry{std::move(*fd), *status};
}

// Exactly `size` bytes, the size the claim and the file's status agree on; a file that
// is shorter or longer by the time it is read is refused for its size.
WireResult<std::string> read_claimed_bytes(const core::OpenedEntry& entry, const std::string& path,
                                           std::uint64_t size) {
    std::string bytes;
    try {
        // The size comes from the claim, so the allocation may fail; the exception is turned into
        // a refusal here instead of leaving the function.
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return unreadable(path, std::to_string(size) + " bytes do not fit in memory");
    }
    std::size_t filled = 0;
    // One read may give fewer bytes than asked for, so reading goes on from `filled`: for 10
    // bytes, a read of 6 is followed by a request for the remaining 4. A size of zero skips the
    // loop and leaves the probe below to confirm that the file is empty.
    while (filled < bytes.size()) {
        auto n = core::sys::read(entry.fd.get(), bytes.data() + filled, bytes.size() - filled, path);
        if (!n) return unreadable(path, n.error().text());
        // End of file before the buffer is full means the file shrank after its status was taken;
        // `filled` is the length actually found.
        if (*n == 0) return size_differs(filled, size);
        filled += *n;
    }
    // A further read is the only way to notice growth, since the loop stops at `size`. The length
    // then reported is a lower bound: with 100 bytes claimed and 5000 more appended, the probe
    // takes at most 4096 and the text says at most 4196.
    char probe[4096];
    auto more = core::sys::read(entry.fd.get(), probe, sizeof probe, path);
    if (!more) return unreadable(path, more.error().text());
    if (*more != 0) return size_differs(size + *more, size);
    return bytes;
}

// The profiles whose roots and kinds the requested scope allows: one, or for "any" the
// global profile and every scoped one.
WireResult<std::vector<ProjectionProfile>> profiles_of_request(const core::HarnessDescriptor& descriptor,
                                                               RequestedScope scope) {
    std::vector<ProjectionProfile> profiles;
    switch (scope) {
        case RequestedScope::global:
        case RequestedScope::project:
        case RequestedScope::user_root: {
            // Left empty for the global scope, which has no TargetScope value of its own.
            std::optional<core::TargetScope> target;
            if (scope == RequestedScope::project) target = core::TargetScope::project;
            if (scope == RequestedScope::user_root) target = core::TargetScope::user_root;
            VSS_TRY(ProjectionProfile profile, projection_profile_for_scope(descriptor, target));
            profiles.push_back(std::move(profile));
            break;
        }
        case RequestedScope::any: {
            VSS_TRY(ProjectionProfile global, global_projection_profile(descriptor));
            VSS_TRY(std::vector<ProjectionProfile> scoped, scoped_projection_profiles(descriptor));
            profiles.push_back(std::move(global));
            for (ProjectionProfile& profile : scoped) profiles.push_back(std::move(profile));
            break;
        }
    }
    return profiles;
}

// Where the kind refusal says the kind is not implemented; nothing for "any".
std::string kind_place(RequestedScope scope) {
    // The result is appended directly after "does not implement", hence the leading space in each
    // non-empty text.
    switch (scope) {
        case RequestedScope::global: return " at the global profile";
        case RequestedScope::project: return " at project";
        case RequestedScope::user_root: return " at user_root";
        case RequestedScope::any: return "";
    }
    return "";
}

// The match ends on a path component: root "a/b" covers "a/b" and "a/b/c" but not "a/bc". The size
// comparison comes before the index so that path[root.size()] is read only when that character
// exists.
bool lies_in_root(std::string_view path, std::string_view root) {
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// The binding's scope against the requested one; returns the bound scope (none: global).
WireResult<std::optional<core::TargetScope>> bound_scope(const protocol::ProjectionProfileBinding& binding,
                                                         RequestedScope requested) {
    const auto differs = [] {
        return core::refuse(ProviderErrorCode::projection_profile_mismatch,
                            "bundle v2's bound scope differs from the requested target scope");
    };
    // Global is recognised by its name before the lookup of target scopes. The empty optional
    // returned here is a success that means global, not a missing answer.
    if (binding.target_scope == protocol::GLOBAL_SCOPE_NAME) {
        if (requested != RequestedScope::global && requested != RequestedScope::any) return differs();
        return std::optional<core::TargetScope>();
    }
    std::optional<core::TargetScope> scope = core::target_scope_from_name(binding.target_scope);
    if (!scope) {
        return core::refuse(ProviderErrorCode::projection_profile_mismatch,
                            "bundle v2 names unknown target scope " + binding.target_scope);
    }
    // Both sides are compared as RequestedScope: a bundle bound to project passes for project or
    // any, and is refused for global or user_root.
    if (requested != RequestedScope::any && requested != requested_scope_of(scope)) return differs();
    return scope;
}

// The profile is looked up by the scope the bundle is bound to, not by the request. That matters
// for "any", where the request names no single scope and the binding alone decides which profile
// the manifest must match.
WireResult<void> check_binding(const core::HarnessDescriptor& descriptor, const protocol::BundleManifest& manifest,
                               RequestedScope requested) {
    if (!manifest.projection_profile) {
        return core::refuse(ProviderErrorCode::adaptation_binding_missing, "bundle v2 has no projection_profile");
    }
    VSS_TRY(std::optional<core::TargetScope> scope, bound_scope(*manifest.projection_profile, requested));
    VSS_TRY(ProjectionProfile profile, projection_profile_for_scope(descriptor, scope));
    return protocol::check_projection_profile(
        manifest, protocol::ProviderProfileView{profile.profile_id, profile.digest, profile.target_scope,
                                                profile.component_kinds, profile.projection_kinds});
}

// Reads bundle.files and bundle.manifest, so both must be filled in before the call. Under "any" a
// path or kind passes if at least one profile allows it, and the profile that admits a path need
// not be the one that admits a kind. The first offender ends the check, and paths are tested
// before kinds.
WireResult<void> check_surface_and_kinds(const core::HarnessDescriptor& descriptor, const ValidatedBundle& bundle,
                                         RequestedScope requested) {
    VSS_TRY(std::vector<ProjectionProfile> profiles, profiles_of_request(descriptor, requested));
    for (const auto& [path, entry] : bundle.files) {
        const bool inside = std::any_of(profiles.begin(), profiles.end(), [&](const ProjectionProfile& profile) {
            return std::any_of(profile.native_namespaces.begin(), profile.native_namespaces.end(),
                               [&](const std::string& root) { return lies_in_root(path, root); });
        });
        if (!inside) {
            return core::refuse(ProviderErrorCode::unsupported_native_surface,
                                "the bundle writes " + path + ", which is outside the surface " +
                                    std::string(descriptor.program_name) + " owns");
        }
    }
    for (const protocol::ConversionEntry& entry : bundle.manifest.conversion_report.entries) {
        // An entry without a component type declares no kind, so there is nothing to compare with
        // the profiles.
        if (entry.component_type.empty()) continue;
        const bool implemented = std::any_of(profiles.begin(), profiles.end(), [&](const ProjectionProfile& profile) {
            return std::find(profile.component_kinds.begin(), profile.component_kinds.end(), entry.component_type) !=
                   profile.component_kinds.end();
        });
        if (!implemented) {
            return core::refuse(ProviderErrorCode::unsupported_component_kind,
                                "the bundle declares component " + entry.stable_id + " as kind " +
                                    entry.component_type + ", which " + std::string(descriptor.program_name) +
                                    " does not implement" + kind_place(requested));
        }
    }
    return {};
}

// Everything after the claim: the archive and its manifest, in the order their rules
// are given.
WireResult<ValidatedBundle> read_bundle(const core::HarnessDescriptor& descriptor, const protocol::BundleClaim& claim,
                                        std::shared_ptr<const std::string> artifact, RequestedScope requested) {
    VSS_TRY(protocol::BundleArchive members, protocol::read_bundle_zip(*artifact));
    VSS_TRY(std::string_view manifest_bytes, protocol::check_bundle_members(members));
    VSS_TRY(protocol::BundleManifest manifest, protocol::parse_bundle_manifest(manifest_bytes));
    if (manifest.bundle_format != claim.bundle_format) {
        return core::refuse(ProviderErrorCode::unsupported_bundle_format,
                            "the manifest declares " + manifest.bundle_format);
    }
    if (manifest.protocol_version != BUNDLE_PROTOCOL_VERSION) {
        return core::refuse(ProviderErrorCode::unsupported_protocol_version,
                            "the manifest declares bundle protocol " + std::to_string(manifest.protocol_version) +
                                ", and this reader speaks " + std::to_string(BUNDLE_PROTOCOL_VERSION));
    }
    if (manifest.harness_id != descriptor.harness_id) {
        return core::refuse(ProviderErrorCode::projection_profile_mismatch,
                            "the bundle is for harness " + manifest.harness_id + ", and this provider configures " +
                                std::string(descriptor.harness_id));
    }
    VSS_TRY_VOID(protocol::check_bundle_v2_adaptations(manifest));
    VSS_TRY(protocol::BundleFileSet files, protocol::check_bundle_files(manifest, members, artifact->size()));
    VSS_TRY_VOID(protocol::check_manifest_identity(manifest_bytes, manifest.bundle_digest));
    // The call above holds the manifest bytes against the digest the manifest itself declares;
    // this line holds that declared digest against the claim. A manifest that is consistent in
    // itself but belongs to another bundle is refused here.
    if (manifest.bundle_digest != claim.bundle_digest) return std::unexpected(protocol::manifest_identity_mismatch());

    ValidatedBundle bundle;
    // A passport that does not parse is not a refusal: both fields stay empty and validation goes
    // on.
    if (auto passport = protocol::parse_setup_passport(protocol::passport_member_bytes(members))) {
        bundle.passport_stable_id = std::move(passport->stable_id);
        bundle.passport_version = std::move(passport->version);
    }
    // Has to run before `manifest` is moved into the bundle below.
    VSS_TRY_VOID(check_binding(descriptor, manifest, requested));
    // Moving the shared pointer leaves the string where it is, so the views in `files` keep
    // pointing at valid bytes.
    bundle.artifact = std::move(artifact);
    bundle.manifest = std::move(manifest);
    bundle.files = std::move(files);
    VSS_TRY_VOID(check_surface_and_kinds(descriptor, bundle, requested));
    return bundle;
}

}  // namespace

// A single file with a contribution refuses the whole bundle; an empty file table passes.
WireResult<void> reject_assembled_contributions(const protocol::BundleManifest& manifest) {
    const bool assembled = std::any_of(manifest.files.begin(), manifest.files.end(),
                                       [](const protocol::BundleFile& file) { return file.contribution.has_value(); });
    if (!assembled) return {};
    return core::refuse(ProviderErrorCode::unsupported_operation,
                        "assembled contributions require explicit forward configuration recovery");
}

// Gives global, project or user_root but not `any`, which no target scope stands for.
RequestedScope requested_scope_of(std::optional<core::TargetScope> scope) {
    if (!scope) return RequestedScope::global;
    return *scope == core::TargetScope::project ? RequestedScope::project : RequestedScope::user_root;
}

// The file is opened before the claimed format is looked at, so a path that cannot be opened is
// reported ahead of an unsupported format.
WireResult<ValidatedBundle> validate_bundle_v2(const core::HarnessDescriptor& descriptor,
                                               const protocol::BundleClaim& claim, RequestedScope scope) {
    VSS_TRY(core::OpenedEntry entry, open_bundle(claim.bundle));
    if (claim.bundle_format != protocol::BUNDLE_FORMAT_V2) {
        return core::refuse(ProviderErrorCode::unsupported_bundle_format,
                            claim.bundle_format + " is not a supported bundle format");
    }
    const auto file_size = static_cast<std::uint64_t>(entry.status.st_size);
    // Comes before the ceiling, so an oversized file whose claim gives a different size is refused
    // for the difference, not for the limit. Past both checks the claimed size equals the file's
    // and is within the ceiling, which bounds the buffer allocated next.
    if (file_size != claim.bundle_size) return size_differs(file_size, claim.bundle_size);
    // Nothing larger than any bundle may be is read, whatever its digest would say.
    if (file_size > protocol::BUNDLE_BYTES_CEILING) {
        return core::refuse(ProviderErrorCode::limit_exceeded,
                            "the artifact is " + std::to_string(file_size) + " bytes against a limit of " +
                                std::to_string(protocol::BUNDLE_BYTES_CEILING));
    }
    VSS_TRY(std::string bytes, read_claimed_bytes(entry, claim.bundle, claim.bundle_size));
    if (core::sha256_digest_text(bytes) != claim.artifact_digest) {
        return core::refuse(ProviderErrorCode::digest_mismatch,
                            "the artifact bytes do not hash to the digest that named them");
    }
    return read_bundle(descriptor, claim, std::make_shared<const std::string>(std::move(bytes)), scope);
}

// The claim's summary goes in first for both outcomes, so a rejected bundle can still be matched
// to its request.
core::json::Value validate_bundle_answer(const protocol::BundleClaim& claim,
                                         const WireResult<ValidatedBundle>& outcome) {
    core::json::Value answer = core::json::Value::object();
    protocol::bundle_summary_json(answer, protocol::copy_plan_request_record(claim));
    if (outcome) {
        answer.insert("valid", true);
        return answer;
    }
    const core::WireRefusal& refusal = outcome.error();
    answer.insert("rejected", true);
    // A declaration refusal is reported under the fixed unsupported_bundle_format name with its
    // display text; the other refusals give their own code and detail.
    if (refusal.is_declaration()) {
        answer.insert("reason", core::provider_error_code_name(ProviderErrorCode::unsupported_bundle_format));
        answer.insert("detail", refusal.display());
    } else {
        answer.insert("reason", core::provider_error_code_name(refusal.code()));
        answer.insert("detail", refusal.detail());
    }
    return answer;
}

}  // namespace vss::engine
