#pragma once
// The gate that refuses every new plan or apply while recovery is owed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/state/journal.hpp"

namespace vss::core {

// The directory a forward configuration operation keeps open inside the state directory.
inline constexpr std::string_view TRANSACTION_DIR_NAME = "transaction";

// What resolves a forward configuration operation left open (recover-operation does not):
// the request that applies its plan, run again, or its cancellation.
inline constexpr std::string_view FORWARD_WAY_OUT =
    "apply the same forward configuration plan again to finish it, or cancel it if it was only prepared";

// What resolves them when no forward configuration operation is open any more (an
// interrupted settling, the forward store removed): recovery removes them.
inline constexpr std::string_view UNOWNED_WAY_OUT = "run recovery if no forward configuration operation is open";

// Whether a published journal is a forward configuration's: one in phase "prepared" that
// names no backup (every other apply captures one before it publishes its journal).
bool is_forward_journal(const Journal& journal);

// What the gate found owed, stopping at the first: a published journal (a forward
// configuration's apart), anything at the transaction directory, an incomplete slot.
struct PendingRecovery {
    enum class Kind : std::uint8_t { journal, forward_journal, transaction_directory, incomplete_slot };
    Kind kind = Kind::journal;
    // The journal's operation id, the transaction directory's path or the slot's name.
    std::string name;
    // The journal's phase text ("prepared", "committed"); empty for the others.
    std::string phase;
};

// The first of what ensure_no_pending_recovery refuses for, in its order, or none; a
// failure of read_journal is returned unchanged. Reads only; takes no lock.
Result<std::optional<PendingRecovery>> find_pending_recovery(const std::string& state_dir,
                                                             const std::string& transaction_dir,
                                                             const std::vector<std::string>& incomplete_slots);

// The gate's refusal text for what it found (below).
std::string pending_recovery_text(const PendingRecovery& pending);

// Checks, in this order, stopping at the first refusal (each recovery_required, no
// source):
//   1. read_journal of `state_dir`; its failure is returned unchanged;
//   2. a published journal: "operation {} is journaled as {}; run recovery before
//      planning" (its operation id and phase), or for a forward configuration's
//      "operation {} is journaled as prepared by forward configuration; {FORWARD_WAY_OUT},
//      or {UNOWNED_WAY_OUT}, before planning";
//   3. anything at `transaction_dir` (links followed; a status that cannot be taken
//      counts as nothing): "a transaction directory remains at {}; {FORWARD_WAY_OUT}, or
//      {UNOWNED_WAY_OUT}, before planning";
//   4. an incomplete backup slot: "backup slot {} is incomplete; run recovery before
//      planning", naming the first of `incomplete_slots` (in the pool's listing order).
// Reads only; takes no lock.
Result<void> ensure_no_pending_recovery(const std::string& state_dir, const std::string& transaction_dir,
                                        const std::vector<std::string>& incomplete_slots);

}  // namespace vss::core
