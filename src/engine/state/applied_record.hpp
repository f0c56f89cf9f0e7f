#pragma once
// The record of what a change left in the target (core/state/applied_files.hpp), as the
// apply writes it and as the reports and the change notes read it: the entries at the
// written paths, and the other files in the directories this provider owns.

#include <optional>
#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/state/applied_files.hpp"
#include "engine/state/target_measurement.hpp"

namespace vss::engine {

// The other files (links and special files included) below the directories this provider
// owns (its managed names that stand as directories): what stands beside its files there,
// sorted. The written paths, the provider state file and the runtime entries are left out,
// and so is a file standing where a directory on the way to a written path was. Failures:
// the observation's, converted.
core::WireResult<std::vector<std::string>> files_beside(const core::CanonicalTarget& target,
                                                        const std::vector<std::string>& written);

// Records `measured` (a measurement of exactly the written paths the change leaves) and
// the files beside them, keeping the record of `kept_identity` (the identity of the state
// the change was made over). Failures: those of files_beside and of the write, converted.
core::WireResult<void> record_applied_files(const core::CanonicalTarget& target, const TargetMeasurement& measured,
                                            const std::optional<std::string>& kept_identity);

// The record of the provider state whose identity digest is `identity`, or none.
core::WireResult<std::optional<core::AppliedFiles>> applied_files_of(const core::CanonicalTarget& target,
                                                                     const std::string& identity);

struct FileDifference {
    enum class Kind { changed, added, deleted };
    std::string path;
    Kind kind;
};

// How the target differs from what was applied, sorted by path: each written path whose
// entry is not the recorded one (changed; deleted where nothing stands now; added where
// nothing stood then), and each file beside them that the record does not list (added).
// `now` is a measurement of exactly the written paths.
std::vector<FileDifference> differences_from_applied(const core::AppliedFiles& applied,
                                                     const std::vector<std::string>& written,
                                                     const core::ObservedTree& now,
                                                     const std::vector<std::string>& beside_now);

}  // namespace vss::engine
