#pragma once
// apply-operation --cancel of an approved software update or removal plan: afterwards the
// plan's request can never change the prefix. A request never admitted is recorded as
// finished and cancelled at once; an admitted one that has changed nothing yet is
// finished as cancelled; one already cancelled is answered again. A request that took
// effect, and every install, cannot be cancelled (an interrupted install is completed by
// applying its plan again). The plan's expiry and digests are not enforced: an old plan
// may still be cancelled.
//
// Everything after the release is selected runs under the prefix's metadata lock. A
// refusal leaves the store as it was; the row is written by the last step only.

#include <cstddef>

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "engine/apply/software_plan_binding.hpp"

namespace vss::engine {

// The answer object (without "plan_digest") or the refusal.
core::WireResult<core::json::Value> finish_software_operation(const SoftwarePlanFields& fields,
                                                              std::size_t artifact_count);

}  // namespace vss::engine
