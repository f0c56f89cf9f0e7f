#pragma once
// The pinned releases as software operations read them: which release a plan selects,
// which platform build of it this provider installs, and the description of a software
// plan (its artifact, its effect lines, its version). The provider's platform is fixed
// at build time (protocol::platform_descriptor, "linux/x86_64"); nothing is detected.
// The table is a value: callers pass the descriptor's, tests their own.

#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/release_table.hpp"
#include "core/error/wire_refusal.hpp"
#include "protocol/plan/operation_kind.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::engine {

// No version requested: the current release; otherwise the release whose version is the
// requested text byte for byte (the previous one with the current command), else the
// refusal "this build names {} {}; it cannot install {}, …" (unsupported_operation).
core::WireResult<core::SoftwareRelease> select_software_release(const core::ReleaseTable& table,
                                                                const std::optional<std::string>& requested);

// The release's row for "<os>/<arch>". A release delivered elsewhere is refused
// (unsupported_operation); a missing row is unsupported_architecture when the release
// has a build for that os, else unsupported_platform.
core::Result<core::PlatformArtifact> find_platform_artifact(const core::SoftwareRelease& release, std::string_view os,
                                                           std::string_view arch);

struct SoftwareDownloadDescription {
    std::vector<protocol::SoftwareArtifact> artifacts;  // none for a remove, else exactly one
    std::vector<std::string> steps;                     // the plan's effect lines
    std::string version;                                // the selected release's
};

// The software part of a plan of `operation` (software_install, software_update or
// software_remove) for `prefix`: reads only the prefix's version listing. Work pending in the
// prefix refuses it, unless that work is this very operation (`operation_id`, the operation
// and the version): a plan made again for it, which its apply admits as the operation's plan.
core::WireResult<SoftwareDownloadDescription> describe_software_download(const core::ReleaseTable& table,
                                                                         const std::string& prefix,
                                                                         protocol::OperationKind operation,
                                                                         const std::optional<std::string>& requested,
                                                                         const std::string& operation_id = {});

}  // namespace vss::engine
