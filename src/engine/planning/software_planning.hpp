#pragma once
// The software branch of plan-operation: observe the prefix, describe the pinned download
// and its effect lines, observe the prefix again. Nothing is written, not even the
// prefix; a prefix that does not exist is planned as absent.

#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "engine/software/software_download.hpp"
#include "protocol/plan/plan_request.hpp"

namespace vss::engine {

struct SoftwarePlan {
    std::string prefix;           // --prefix as given
    std::string expected_digest;  // the prefix digest both observations agreed on
    SoftwareDownloadDescription description;
};

// Refusals: "software operations require an absolute --prefix, separate from --target"
// without --prefix; what the apply must refuse in the state read now, in its words: an
// expiry already past (stale), a new prefix whose parent is missing ("cannot open <parent>:
// No such file or directory (os error 2); create it first", provider_unavailable), work
// pending (the description's, provider_unavailable); the observation's failure
// (converted); the description's other refusals; "software prefix changed during planning"
// (stale) when the two observations differ.
core::WireResult<SoftwarePlan> plan_software_effects(const core::HarnessDescriptor& descriptor,
                                                     const protocol::PlanRequest& request);

}  // namespace vss::engine
