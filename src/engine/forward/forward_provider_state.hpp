#pragma once
// The provider state and ledger a forward operation leaves. Neither is written here: both
// files' bytes (compact JSON in declared member order, mode 0600; an empty ledger is "{}")
// are handed with the completion answer to the forward store's finish step, which checks
// that both files are still as recorded before the operation, adds them as its last two
// changes and moves it to finishing; the driver then lets the store carry them in.

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/forward/forward_store.hpp"
#include "core/json/value.hpp"
#include "engine/forward/forward_binding.hpp"
#include "engine/forward/forward_context.hpp"

namespace vss::engine {

// Where the two closing changes of an open operation start from: each file as the context
// recorded it before the operation, or gone.
struct ClosingBefore {
    Observation ledger;
    Observation state;
};

// The provider state file and the ledger of an open operation, before it carries on. Both
// are the program's records, written anew from the context at the end: each must still be
// as the context recorded it (bytes and mode), or be gone. Refusal: "{path} was changed
// while forward configuration operation {id} was open; put it back as it was, or remove it
// so that the operation writes it anew, then run the same request again" (stale), the
// ledger's path or the provider state file's; a failed observation's own.
core::WireResult<ClosingBefore> check_closing_files(const core::HarnessDescriptor& descriptor,
                                                    core::forward::ForwardSession& session, const Context& context,
                                                    const std::string& operation_id);

// {"state":"verified","operation","plan_digest","expected_target_digest",
//  "target_identity_digest","backup_ref":null,"setup_id"}
core::json::Value forward_completion_answer(const ForwardBinding& binding, const std::string& identity_digest,
                                            const std::optional<std::string>& setup_id);

// For an operation in phase applying whose changes are in the target; the closing changes
// start from `before` (check_closing_files'). Refusals: the binding refusal for a context
// that does not decode or a file that does not encode; the identity digest's and the
// state record's own; "forward configuration request, content or physical target changed;
// recovery requires the original request" (recovery_required) for a file over 32 MiB and
// the finish step's refusal.
core::WireResult<void> build_forward_provider_state(const core::HarnessDescriptor& descriptor,
                                                    core::forward::ForwardSession& session,
                                                    const ForwardBinding& binding,
                                                    const core::json::Value& stored_context,
                                                    const core::json::Value& plan, const ClosingBefore& before);

}  // namespace vss::engine
