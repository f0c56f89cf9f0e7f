/*
 * Finds work left over from an earlier operation and turns it into a refusal.
 * find_pending_recovery picks one finding, whose kind then selects the wording in
 * pending_recovery_text; ensure_no_pending_recovery joins the two and succeeds only when nothing
 * was found.
 */
#include "core/state/recovery_gate.hpp"

#include "core/state/journal.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

// Both conditions matter: a prepared journal that names a backup is an ordinary one, and its
// refusal points to recovery instead of applying the plan again.
bool is_forward_journal(const Journal& journal) {
    return journal.phase == JournalPhase::prepared && !journal.backup_ref;
}

Result<std::optional<PendingRecovery>> find_pending_recovery(const std::string& state_dir,
                                                             const std::string& transaction_dir,
                                                             const std::vector<std::string>& incomplete_slots) {
    using Kind = PendingRecovery::Kind;
    VSS_TRY(std::optional<Journal> journal, read_journal(state_dir));
    // The journal outranks the other findings. When a transaction directory or an incomplete slot
    // exists as well, only the journal is reported, and the rest shows up on a later call once the
    // journal is gone.
    if (journal) {
        const Kind kind = is_forward_journal(*journal) ? Kind::forward_journal : Kind::journal;
        return PendingRecovery{kind, journal->operation_id, std::string(journal_phase_name(journal->phase))};
    }
    if (sys::stat(transaction_dir)) return PendingRecovery{Kind::transaction_directory, transaction_dir, ""};
    // The emptiness check is what makes front() valid. Further slots are not mentioned.
    if (!incomplete_slots.empty()) return PendingRecovery{Kind::incomplete_slot, incomplete_slots.front(), ""};
    return std::optional<PendingRecovery>();
}

std::string pending_recovery_text(const PendingRecovery& pending) {
    // Whether an operation is open the gate cannot tell, without its store: the texts name
    // the requests of both cases.
    const std::string forward_way_out =
        "; " + std::string(FORWARD_WAY_OUT) + ", or " + std::string(UNOWNED_WAY_OUT) + ", before planning";
    switch (pending.kind) {
        case PendingRecovery::Kind::forward_journal:
            return "operation " + pending.name + " is journaled as prepared by forward configuration" + forward_way_out;
        case PendingRecovery::Kind::journal:
            return "operation " + pending.name + " is journaled as " + pending.phase + "; run recovery before planning";
        case PendingRecovery::Kind::transaction_directory:
            return "a transaction directory remains at " + pending.name + forward_way_out;
        // This kind leaves the switch so that its text is the final return, which gives the
        // function a result on every path.
        case PendingRecovery::Kind::incomplete_slot: break;
    }
    return "backup slot " + pending.name + " is incomplete; run recovery before planning";
}

Result<void> ensure_no_pending_recovery(const std::string& state_dir, const std::string& transaction_dir,
                                        const std::vector<std::string>& incomplete_slots) {
    VSS_TRY(std::optional<PendingRecovery> pending, find_pending_recovery(state_dir, transaction_dir, incomplete_slots));
    if (pending) return fail(ProviderErrorKind::recovery_required, pending_recovery_text(*pending));
    return {};
}

}  // namespace vss::core
