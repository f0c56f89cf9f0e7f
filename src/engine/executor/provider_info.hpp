#pragma once
// The answer of provider-info: the provider's declaration of who it is, what it serves
// and which projection profiles it publishes. It reads neither the environment nor the
// file system, so it is the same on every call of one build. Every failure is a failure
// of the declaration itself.

#include <span>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "engine/facts/projection_profile.hpp"

namespace vss::engine {

core::WireResult<core::json::Value> provider_info(const core::HarnessDescriptor& descriptor);

// Each scoped profile names its own scope, and no scope is claimed twice.
core::WireResult<void> check_scoped_profiles(std::span<const ProjectionProfile> scoped);

}  // namespace vss::engine
