#pragma once
// What a person at the terminal is told to run where a state of the target is settled only
// by a request of the protocol (the terminal has no recovery command of its own): the
// whole command line, with the target as they typed it, written so that a shell reads
// every word back unchanged.

#include <string>
#include <string_view>

#include "core/state/recovery_gate.hpp"

namespace vss::engine {

// A person at the terminal: the --target text as typed, and the operation id of their
// request, of which the texts that send them to a protocol request are made.
struct TerminalCaller {
    std::string target_text;
    std::string operation_id;
};

// "vesk-setup-system recover-operation --target <target> --json".
std::string recover_command_line(std::string_view target_text);

// The apply of a forward configuration plan, which only its caller holds: "vesk-setup-system
// apply-operation --target <target> --json --plan <plan file> --plan-digest <plan digest>
// --provider-release-digest <release digest>".
std::string forward_apply_command_line(std::string_view target_text);

// The gate's refusal text for the terminal: the protocol's text, each request it names
// followed by the command line that makes it (recovery; for a forward configuration's
// journal or transaction directory also the apply of that plan, which only its caller
// holds).
std::string terminal_pending_recovery_text(const core::PendingRecovery& pending, std::string_view target_text);

// "this target has structured contributions that require forward recovery", then how a
// forward removal withdraws them: the plan-operation line (with `operation_id` and
// `expires_at`) and the apply-operation line of the plan it prints.
std::string terminal_structured_contributions_text(std::string_view target_text, std::string_view operation_id,
                                                   std::string_view expires_at);

}  // namespace vss::engine
