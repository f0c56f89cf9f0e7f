#pragma once
// The scope a target is managed under, as its recorded provider state shows it, and the
// check that a request names that scope. Nothing here writes or locks.

#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/state/provider_state.hpp"

namespace vss::engine {

// The scope of the first scoped projection profile whose roots are exactly the recorded
// native_ownership names (in any order); none without a provider state, with a state of
// another schema, or when no profile matches. Read failures are converted.
core::WireResult<std::optional<core::TargetScope>> read_target_provider_state(const core::HarnessDescriptor& descriptor,
                                                                              const std::string& target);

// The same scope from a provider state already read.
std::optional<core::TargetScope> recorded_scope(const core::HarnessDescriptor& descriptor,
                                                const core::ProviderStateLoad& load);

// Accepts a request whose scope is the recorded one, and any request on a target with no
// recorded scope; otherwise "{} is managed under target_scope {}, and this plan names {};
// a plan under another scope would measure another inventory, so name the scope the
// target is managed under" (target, recorded scope, requested scope or "the global
// profile"; unsupported_operation).
core::WireResult<void> check_managed_scope(const std::string& target, std::optional<core::TargetScope> requested);

// The same check on a provider state already read.
core::WireResult<void> check_managed_scope(const std::string& target, std::optional<core::TargetScope> requested,
                                           const core::ProviderStateLoad& load);

// Whether a provider state of the current schema is recorded (another schema counts as
// none); a read failure is converted.
core::WireResult<bool> read_provider_state_if_present(const std::string& target);

}  // namespace vss::engine
