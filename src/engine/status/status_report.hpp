#pragma once
// The answer of `status --json`: what the provider recorded about a target, whether the
// target still matches that record, what recovery is owed, every completed backup with
// whether it can be trusted and whether it matches the target today, the recorded
// configuration ownership and the managed region of the instruction file.
//
// It only reads: nothing is written, locked, created or repaired, and it may run while
// another process applies an operation (it then reports whatever it read). Only three
// things refuse: a provider state file that cannot be read or parsed, a backup pool whose
// held or completed slots cannot be listed, and a slot snapshot that cannot be digested.
// Everything else that cannot be observed is reported as a value.

#include <optional>
#include <string>
#include <vector>

#include "core/backup/backup_layout.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/state/journal.hpp"
#include "core/state/provider_state.hpp"
#include "engine/forward/recorded_ownership.hpp"

namespace vss::engine {

inline constexpr std::string_view UNREADABLE_SCHEMA_DETAIL = "a schema this build does not write; status never migrates it";

// The report measured, before any of it is written: its members in their fixed order, the
// recorded ownership (a record per written path, thousands for a large setup) kept as the
// records and written straight from them.
struct StatusReport {
    core::json::Value head;  // the members before "configuration_ownership"
    std::optional<std::vector<OwnershipRecord>> ownership;
    core::json::Value tail;  // the members after it
};

// The report from the provider state the command read already. When the recorded state's
// identity digest equals `current_digest`, the recorded state's members come first
// (drift_state "clean"). `scope` is the one the request names or, without one, the one the
// target is recorded as managed under; with a scope no instruction region is reported.
core::WireResult<StatusReport> gather_status_report(const core::CanonicalTarget& target, const core::BackupPool& pool,
                                                    const core::ProviderStateLoad& load,
                                                    const std::string& current_digest,
                                                    const std::optional<core::Journal>& journal,
                                                    std::optional<core::TargetScope> scope);

// The report's compact JSON text: the report object, its members in their fixed order.
void write_status_report(const StatusReport& report, core::json::CompactStream& out);

// The "shadowed_by" element of each alias spelling of the instruction file that exists
// below `target` (links followed), in the descriptor's order.
std::vector<core::json::Value> observe_status_path(const core::HarnessDescriptor& descriptor,
                                                   const std::string& target);

}  // namespace vss::engine
