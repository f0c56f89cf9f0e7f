#pragma once
// The applied-setup record: what an apply says about the setup it leaves in the target.
// The apply engine carries it from the caller into the new provider state, letting the
// action replace members of its copy; written_paths is always what the action reports.

#include <optional>
#include <string>
#include <vector>

#include "core/state/provider_state.hpp"

namespace vss::engine {

struct Applied {
    std::vector<std::string> written_paths;
    std::vector<std::string> component_refs;
    std::optional<std::string> setup_id;
    std::optional<std::string> setup_definition_digest;
    std::optional<std::string> setup_version;
    std::optional<std::string> setup_version_passport_digest;
    std::optional<std::string> bundle_format;
    std::optional<std::string> bundle_digest;
    std::optional<std::string> artifact_digest;

    friend bool operator==(const Applied&, const Applied&) = default;
};

// Takes the setup members of a provider state, absent ones included: setup_stable_id as
// setup_id, and the members of the same names.
void copy_setup_members(Applied& applied, const core::ProviderState& state);

}  // namespace vss::engine
