#pragma once
// Reading back what the forward operation store and the state directory hold about one
// operation, refusing at once what no longer fits the present request. Nothing here
// writes. Every refusal is the forward failure (database errors as its source); the
// guard of the held directory and the session checks pass their own refusals on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/forward/admission.hpp"
#include "core/forward/change_records.hpp"
#include "core/forward/forward_store.hpp"
#include "core/forward/target_observation.hpp"
#include "core/json/value.hpp"
#include "core/records/held_connection.hpp"
#include "core/state/journal.hpp"

namespace vss::core::forward {

inline constexpr std::size_t TRANSACTION_JOURNAL_LIMIT = 65536;

struct ForwardOperation {
    std::optional<IdentityPair> stage;
    Admission admission;
    std::string phase;  // "prepared", "applying", "finishing" or "completed"
    json::Value context;
    std::optional<json::Value> outcome;
};

// The row of the admission's operation id, or none. Its digest and its stored admission
// must equal the request's, whatever its phase; a completed row must have an outcome.
Result<std::optional<ForwardOperation>> load_forward_operation(records::HeldConnection& store,
                                                               const Admission& admission);

// The changes in sequence order (0, 1, ... without a gap, at most 8192), each payload
// matching the digest, length and mode its metadata records, 96 MiB in all at most.
Result<std::vector<ForwardChange>> load_operation_changes(records::HeldConnection& store, std::string_view id);

// Every recorded change's path still shows exactly the change's `before` (its bytes and
// mode, its parent directories by name). With `remake`, a path the user changed since is
// made again over what it holds now instead, and the changes so made are answered for the
// caller to record; without, it refuses.
Result<std::vector<SequencedChange>> verify_operation_changes(ForwardSession& session, std::string_view id,
                                                              const ChangeRemaker* remake = nullptr);

// journal.json of the state directory, observed like a target file, at most 64 KiB, in
// exactly the shape encode_journal writes; none when there is none.
Result<std::optional<Journal>> read_transaction_journal(ForwardSession& session);

}  // namespace vss::core::forward
