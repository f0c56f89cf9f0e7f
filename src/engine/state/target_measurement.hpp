#pragma once
// The measured target digest: the target identity digest over the paths this provider
// recorded writing, leaving out the state directory, the provider state file and the
// harness's runtime names. Planning, apply, recovery and status measure a target this way,
// so that one unchanged target always measures the same.

#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/tree_observation.hpp"

namespace vss::engine {

// The provider state file name, then the harness's runtime names, in the descriptor's
// order (the state directory is put first by the digest itself).
std::vector<std::string> measured_target_exclusions();

// The digest of `written_paths` below the target; the observation's failure converted.
core::WireResult<std::string> measure_target_digest(const core::CanonicalTarget& target,
                                                    const std::vector<std::string>& written_paths);

// One measurement with what it saw, so that a later check of the same paths within the
// command reads nothing again.
struct TargetMeasurement {
    std::string digest;
    std::vector<std::string> roots;  // as measured, before the exclusions
    core::ObservedTree observed;
};
// The roots are taken, not copied: a recorded list holds thousands of paths.
core::WireResult<TargetMeasurement> measure_target(const core::CanonicalTarget& target,
                                                   std::vector<std::string> written_paths);

}  // namespace vss::engine
