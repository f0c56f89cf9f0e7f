/*
 * Measures a target over its written paths, either as a bare digest or as a digest together with
 * the tree it came from. Both ways pass the same exclusion list, which must stay shared: if one
 * left out other names, an unchanged target could yield two different digests.
 */
#include "engine/state/target_measurement.hpp"

#include "core/descriptor/harness_descriptor.hpp"

namespace vss::engine {

std::vector<std::string> measured_target_exclusions() {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    std::vector<std::string> excluded{std::string(d.provider_state_file_name)};
    excluded.insert(excluded.end(), d.runtime_names.begin(), d.runtime_names.end());
    return excluded;
}

core::WireResult<std::string> measure_target_digest(const core::CanonicalTarget& target,
                                                    const std::vector<std::string>& written_paths) {
    return core::to_wire(core::digest_target_identity(target, written_paths, measured_target_exclusions()));
}

core::WireResult<TargetMeasurement> measure_target(const core::CanonicalTarget& target,
                                                   std::vector<std::string> written_paths) {
    VSS_TRY(core::ObservedTree observed,
            core::to_wire(core::observe_target(target, written_paths, measured_target_exclusions())));
    // Computed from the very entries that are kept, so digest and tree describe the same moment.
    // It must come before `observed` is moved into the result.
    std::string digest = core::tree_digest(observed.entries);
    return TargetMeasurement{std::move(digest), std::move(written_paths), std::move(observed)};
}

}  // namespace vss::engine
