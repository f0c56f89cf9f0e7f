/*
 * Builds a complete set of plan parts for a given operation kind: common fields first, then the
 * extra members that the kind's own rule demands. The parts are returned by value, so a test can
 * spoil one member and know that the refusal comes from that change alone.
 */
#pragma once
// Plan parts that pass every invariant for their operation, for tests to vary.

#include <string>

#include "protocol/plan/plan.hpp"

namespace vss::protocol::test {

// Gives 7 + 64 = 71 characters. Pass a lower-case hexadecimal digit, since a software digest in
// capitals is refused.
inline std::string digest_of(char c) { return "sha256:" + std::string(64, c); }

inline const std::string BUILD_DIGEST = "sha256:574d4eb52b051970bdaeb73e0a3057eeabe396d20a8bf482c8373c068c19b8d9";
inline const std::string GLOBAL_PROFILE_DIGEST =
    "sha256:9aa898160b0f79e9c1c0f487535f8de27f36f973e6b2a196e4e71b493711a93d";
inline const std::string USER_ROOT_PROFILE_DIGEST =
    "sha256:771d6a9eccb6bb3556bfe031c7a8eb8fc3d26273eec037bc6c3742490723478d";

inline PlanParts valid_parts(OperationKind operation) {
    PlanParts parts;
    parts.provider_id = "vesk-setup-system";
    parts.provider_version = "0.0.94";
    parts.provider_build_digest = BUILD_DIGEST;
    parts.provider_release_digest = digest_of('1');
    parts.operation_id = "operation_0123456789abcdef01234567";
    parts.canonical_target = "/home/ana/.vesk";
    parts.expected_target_digest = digest_of('a');
    parts.projection_profile_digest = GLOBAL_PROFILE_DIGEST;
    parts.expires_at = "2026-03-01T12:10:00.000Z";
    parts.operation = operation;
    // One non-empty entry is the least that a plan may list.
    parts.effects = {"capture the current target into a new backup slot"};
    // These members cannot simply be set for every kind: a restored digest or a software version
    // on an install plan is itself refused. A new kind with a rule of its own needs a case here.
    switch (operation) {
        case OperationKind::restore: parts.restore_target_digest = digest_of('e'); break;
        // Tests change this first entry by index, so it must exist.
        case OperationKind::remove: parts.end_state = {removed_effect("AGENTS.md")}; break;
        case OperationKind::software_install:
        case OperationKind::software_update:
        case OperationKind::software_remove:
            parts.software_prefix = "/opt/vesk";
            parts.software_version = "1.0.52";
            parts.expected_software_digest = digest_of('7');
            break;
        case OperationKind::patch_instruction_region:
        case OperationKind::detach_instruction_region:
            parts.instruction_path = "AGENTS.md";
            parts.instruction_text = ":::begin-olvo\n:::end-olvo\n";
            parts.instruction_observed_digest = digest_of('5');
            parts.instruction_observed_present = true;
            break;
        default: break;
    }
    return parts;
}

}  // namespace vss::protocol::test
