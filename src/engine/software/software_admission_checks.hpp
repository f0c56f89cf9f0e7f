#pragma once
// The checks that an approved software plan still describes the world before anything is
// recorded: the plan has not expired, the target is still managed under the plan's scope
// and unchanged, the prefix is exactly as planned, and the downloaded bytes are this
// provider's platform build. Each check refuses or passes; none writes anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/verified_artifact_reader.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/descriptor/release_table.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/value.hpp"
#include "protocol/plan/operation_kind.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::engine {

// The expiry, then the target: its recorded scope must be the plan's ("{} is managed under
// target_scope {}, and this plan names {}; …", unsupported_operation) and its identity
// digest over the recorded written paths must be the plan's "expected_target_digest"
// ("the --target directory <target> changed after this plan was made, and a software plan
// binds it as well as the prefix; no software effect was made: plan the operation again",
// stale). `now_seconds` is the wall clock in whole seconds since the epoch.
core::WireResult<void> admit_software_target(const core::json::Value& plan, const core::HarnessDescriptor& descriptor,
                                             const core::CanonicalTarget& target, std::int64_t now_seconds);

// The prefix observed now has the plan's digest, else "the software prefix changed before
// operation admission; no software effect was made" (stale). An absent prefix has the
// absent digest.
core::WireResult<void> admit_software_prefix(const std::string& prefix, const std::string& expected_digest);

struct VerifiedSoftwareArtifact {
    core::archive::VerifiedArtifactReader reader;
    core::PlatformArtifact row;
};

// A removal takes no artifact and gets nullopt; an install or update takes exactly the one
// artifact the plan names, which must be this provider's pinned row, and whose bytes are
// verified against it; an archive is checked whole in the same read, and one that its
// extraction would refuse is refused with the extraction's text.
core::WireResult<std::optional<VerifiedSoftwareArtifact>> check_software_artifact_platform(
    const core::SoftwareRelease& release, protocol::OperationKind operation,
    const std::vector<protocol::SoftwareArtifact>& planned, const std::vector<std::string>& given);

// "the artifact for {} must match {}: {}" (version, pinned digest, the error's message),
// with the code of the error's kind.
core::WireRefusal format_software_error(const core::SoftwareRelease& release, const core::PlatformArtifact& row,
                                        const core::ProviderError& error);

}  // namespace vss::engine
