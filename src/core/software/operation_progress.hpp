#pragma once
// How far the active operation of a prefix has gone, as its records and the names they give
// tell it: whether it has changed the prefix beyond a stage of its own. An update or removal
// that has not (its installation not yet promoted: a stage made, perhaps filled, the tree it
// replaces still at its name; its removal's tree not yet moved aside) is ended by --cancel,
// which takes its stage away; one that has is only finished, by its plan applied again.
// Nothing here writes.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"
#include "core/software/operation_intent.hpp"

namespace vss::core::software {

// What the admitted operation `intent` has changed of the prefix so far, as a clause for the
// refusal of its cancellation ("it has put P/1.0.52 in place"); none while it has changed
// nothing but its stage. Read on the caller's open connection of the store.
Result<std::optional<std::string>> change_made_so_far(records::HeldConnection& connection, int prefix_fd,
                                                      const std::string& prefix_path, const Intent& intent);

// How a pending operation is finished: "apply its plan again to finish it (or, where that
// plan file is lost, a plan of the same operation and version made again with
// --operation-id <id>)". The records know the plan only by its digest; a plan made again
// for the operation is admitted as its plan (bound_operation.hpp).
std::string finish_way_out(const std::string& operation_id);

// "this operation has already changed <prefix> (<change>); it can no longer be cancelled:
// " and finish_way_out, recovery_required.
ProviderError no_longer_cancellable_error(const std::string& prefix_path, const std::string& change,
                                          const std::string& operation_id);

}  // namespace vss::core::software
