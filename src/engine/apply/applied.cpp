/*
 * Fills an applied-setup record from a provider state by plain assignment, so nothing of an
 * earlier setup remains.
 */
#include "engine/apply/applied.hpp"

namespace vss::engine {

// written_paths is the one member left alone; it belongs to the action's report.
void copy_setup_members(Applied& applied, const core::ProviderState& state) {
    applied.setup_id = state.setup_stable_id;
    applied.setup_version = state.setup_version;
    applied.setup_version_passport_digest = state.setup_version_passport_digest;
    applied.setup_definition_digest = state.setup_definition_digest;
    applied.component_refs = state.component_refs;
    applied.bundle_format = state.bundle_format;
    applied.bundle_digest = state.bundle_digest;
    applied.artifact_digest = state.artifact_digest;
}

}  // namespace vss::engine
