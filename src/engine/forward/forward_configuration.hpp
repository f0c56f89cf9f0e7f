#pragma once
// The forward configuration driver: applies a forward plan key by key through the forward
// operation store, without a backup slot. It binds the plan, locks the target, and walks
// one operation through the store's phases: admitted (its changes and context recorded
// before anything changes), applying (the changes carried into the target through the
// transaction directory), finishing (the provider state and ledger added as the last two
// changes, with the completion answer), completed.
//
// Every step can be repeated: the same request again after an interruption resumes the
// operation where its recorded phase stands; after completion it answers the recorded
// answer. The prepare entry (`--prepare`) records and prepares the operation and stops; the
// direct entry records it, or takes over a prepared one, and carries it to completion.
//
//   phase found    prepare entry                       direct entry
//   not recorded   admission checks, prepared answer   admission checks, record, apply
//   prepared       the prepared answer again           mark applying, apply
//   applying       binding refusal                     verify state file and ledger, apply
//   finishing      binding refusal                     carry the last changes, complete
//   completed      the recorded answer                 the recorded answer
//   cancelled      "the exact forward configuration operation was cancelled" (stale)
//
// A new operation is recorded only while the end state derived under the lock gives the
// plan's own effect lines; otherwise (the ledger or the provider state changed since
// planning) it is refused with the binding refusal before anything is recorded.
//
// The provider state file and the ledger are the program's own records, which an open
// operation writes last from its stored context: one the user removed since the operation
// was recorded is written anew, and only one holding other bytes stops it, named
// (check_closing_files), until it is put back or removed.
//
// The target lock is held from the opening of the store to the end; the session is
// released on every path.

#include <optional>
#include <string>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"
#include "protocol/argv/bundle_claim.hpp"

namespace vss::engine {

core::WireResult<core::json::Value> run_forward_configuration(const core::HarnessDescriptor& descriptor,
                                                              const std::string& target_text,
                                                              const core::json::Value& plan,
                                                              const std::string& plan_digest,
                                                              const std::string& provider_release_digest,
                                                              const std::optional<protocol::BundleClaim>& claim,
                                                              bool prepare);

// The cancelling entry: binds the plan like the others, then records the operation as
// cancelled (a request never seen, a prepared one, or one recorded as applying that has
// not staged anything yet) and answers the cancelled answer; a second cancellation
// answers it again. Anything further along is refused.
core::WireResult<core::json::Value> cancel_forward_operation(const core::HarnessDescriptor& descriptor,
                                                             const std::string& target_text,
                                                             const core::json::Value& plan,
                                                             const std::string& plan_digest,
                                                             const std::string& provider_release_digest,
                                                             const std::optional<protocol::BundleClaim>& claim);

}  // namespace vss::engine
