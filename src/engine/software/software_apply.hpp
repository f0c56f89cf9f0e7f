#pragma once
// apply-operation of an approved software plan (install, update or remove) once the plan
// is bound to this provider and to --prefix. The request is looked up in the prefix's
// operations table first, so a request already carried out is answered from its recorded
// Outcome without doing anything again (even once the plan has expired). A new request
// runs every plan check (expiry, target, artifact, prefix) and then the read-only checks
// the operation's own steps would otherwise only make after admission, so that a request
// that must fail is refused with nothing recorded; in a prefix whose lock file is already
// there, taking the lock writes nothing, so these checks already run under it and read the
// prefix once for the whole run. Then, under the prefix metadata lock: the recorded state
// again, the checks again, admission of a new request, and the step runner, which
// resumes what an interrupted run of the same request left and carries it to its Outcome.
// An installation resumed this way needs its --software-artifact again.

#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/release_table.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "core/software/operation_intent.hpp"
#include "engine/apply/software_plan_binding.hpp"

namespace vss::engine {

// The request of the plan: its operation id bound to the plan digest, and the release's
// command and version.
core::Result<core::software::SoftwareRequest> build_software_request(const std::string& operation_id,
                                                                     const std::string& plan_digest,
                                                                     const core::SoftwareRelease& release,
                                                                     core::software::IntentKind kind);

// The answer of a finished request; a cancelled one is "this exact software request was
// cancelled; no effect was made" (stale).
core::WireResult<core::json::Value> build_software_answer(const std::string& prefix, const core::SoftwareRelease& release,
                                                          protocol::OperationKind operation,
                                                          const core::software::Outcome& outcome);

// The answer object (without "plan_digest") or the refusal. `target` is the one
// resolution of --target that bound the plan.
core::WireResult<core::json::Value> apply_software_operation(const core::CanonicalTarget& target,
                                                             const core::json::Value& plan,
                                                             const SoftwarePlanFields& fields,
                                                             const std::vector<std::string>& artifact_paths);

}  // namespace vss::engine
