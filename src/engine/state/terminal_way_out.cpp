/*
 * Builds the command lines and refusal sentences shown to a person at the terminal. The two
 * command-line builders each return one bare line, and the pending-recovery text embeds them in a
 * sentence chosen by the kind of recovery. Target, operation id and expiry pass through shell_word
 * before they enter a command, while the words in angle brackets are left for the reader to fill
 * in. Nothing is run or read from disk here.
 */
#include "engine/state/terminal_way_out.hpp"

#include "core/descriptor/harness_descriptor.hpp"
#include "core/text/shell_word.hpp"
#include "engine/state/target_state_dir.hpp"

namespace vss::engine {

using core::shell_word;

namespace {

std::string program() { return std::string(core::harness_descriptor().program_name); }

}  // namespace

std::string forward_apply_command_line(std::string_view target_text) {
    return program() + " apply-operation --target " + shell_word(target_text) +
           " --json --plan <plan file> --plan-digest <plan digest> --provider-release-digest <release digest>";
}

std::string recover_command_line(std::string_view target_text) {
    return program() + " recover-operation --target " + shell_word(target_text) + " --json";
}

std::string terminal_pending_recovery_text(const core::PendingRecovery& pending, std::string_view target_text) {
    using Kind = core::PendingRecovery::Kind;
    const std::string recover = recover_command_line(target_text);
    // For these two kinds recovery is the one request offered, so the shared text is followed by
    // that single command.
    if (pending.kind == Kind::journal || pending.kind == Kind::incomplete_slot) {
        return core::pending_recovery_text(pending) + ": " + recover;
    }
    // Every kind but forward_journal that gets this far is described as a leftover transaction
    // directory, so a new Kind would get that wording too unless it is handled first.
    const std::string opened = pending.kind == Kind::forward_journal
                                   ? "operation " + pending.name + " is journaled as prepared by forward configuration"
                                   : "a transaction directory remains at " + pending.name;
    return opened + "; " + std::string(core::FORWARD_WAY_OUT) + " (" + forward_apply_command_line(target_text) +
           ", with --cancel to cancel it), or " + std::string(core::UNOWNED_WAY_OUT) + " (" + recover +
           "), before planning";
}

std::string terminal_structured_contributions_text(std::string_view target_text, std::string_view operation_id,
                                                   std::string_view expires_at) {
    const std::string target = shell_word(target_text);
    // The plan command has to come first: the apply command takes two members of its answer,
    // "plan" through a file and "plan_digest" as a flag.
    return std::string(STRUCTURED_CONTRIBUTIONS_TEXT) +
           "; a forward removal withdraws them, keeping every key of your own: plan it with  " + program() +
           " plan-operation --target " + target + " --json --operation remove --recovery-mode forward" +
           " --provider-release-digest '' --operation-id " + shell_word(operation_id) + " --expires-at " +
           shell_word(expires_at) + "  then write the \"plan\" member of its answer to a file and apply it with  " +
           program() + " apply-operation --target " + target +
           " --json --plan <that file> --plan-digest <its \"plan_digest\"> --provider-release-digest ''";
}

}  // namespace vss::engine
