#pragma once
// What forward configuration leaves in a target's state directory once no operation of its
// store is open: the transaction directory and a forward journal. An open operation makes
// both only after it is recorded as open, and its completion or cancellation removes them
// after it is recorded as closed; so when no operation is open (an interrupted settling,
// the forward store removed by hand, a directory made by hand) nothing can finish or end
// them, and they are removed here when they hold nothing but what the program makes: an
// empty directory, or staging files (the journal's "guard", a change's numbered copy of
// what it was writing, made of the bundle's and the target's own bytes). Anything else in
// them is named and stays.
//
// Calling sequence: under the target lock, find_open_forward_operation (or the caller's
// own store) says no operation is open -> remove_unowned_stage.

#include <optional>
#include <string>

#include "core/error/provider_error.hpp"
#include "core/forward/change_records.hpp"

namespace vss::core::forward {

// The id of the operation the forward store beneath `state_fd` holds open; none also when
// there is no store. The store is opened for reading only (its records lock shared, nothing
// made); its refusals are the forward failure. The caller holds the target lock.
Result<std::optional<std::string>> find_open_forward_operation(int state_fd, const IdentityPair& target_identity);

// Removes the transaction directory beneath `state_fd` (the state directory, shown in
// texts as `state_dir`) when it is empty or holds only plain files of staging names
// (is_staging_name), then, with
// `journal`, the state directory's journal.json, flushing the state directory after each
// removal. For the caller to establish first: no forward operation is open, and the
// journal, when removed, is a forward configuration's. Refusals (recovery_required):
// "{state_dir}/transaction is not a directory forward configuration made; remove it, then
// run the same request again" (a link or another kind of entry at the name);
// "{state_dir}/transaction/{name} was not staged by any open forward configuration
// operation; remove it, then run the same request again" (any other entry); a failed call
// is named with its path and reason.
Result<void> remove_unowned_stage(int state_fd, const std::string& state_dir, bool journal);

}  // namespace vss::core::forward
