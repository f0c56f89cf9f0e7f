#include "core/state/recovery_gate.hpp"

#include "core/state/journal.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

bool is_forward_journal(const Journal& journal) {
    return journal.phase == JournalPhase::prepared && !journal.backup_ref;
}

Result<void> ensure_no_pending_recovery(const std::string& state_dir, const std::string& transaction_dir,
                                        const std::vector<std::string>& incomplete_slots) {
    auto refuse = [](std::string message) { return fail(ProviderErrorKind::recovery_required, std::move(message)); };
    // Whether an operation is open the gate cannot tell, without its store: the texts name
    // the requests of both cases.
    const std::string forward_way_out =
        "; " + std::string(FORWARD_WAY_OUT) + ", or " + std::string(UNOWNED_WAY_OUT) + ", before planning";
    VSS_TRY(std::optional<Journal> journal, read_journal(state_dir));
    if (journal && is_forward_journal(*journal)) {
        return refuse("operation " + journal->operation_id + " is journaled as prepared by forward configuration" +
                      forward_way_out);
    }
    if (journal) {
        return refuse("operation " + journal->operation_id + " is journaled as " +
                      std::string(journal_phase_name(journal->phase)) + "; run recovery before planning");
    }
    if (sys::stat(transaction_dir)) return refuse("a transaction directory remains at " + transaction_dir + forward_way_out);
    if (!incomplete_slots.empty()) {
        return refuse("backup slot " + incomplete_slots.front() + " is incomplete; run recovery before planning");
    }
    return {};
}

}  // namespace vss::core
