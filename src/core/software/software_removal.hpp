#pragma once
// Taking one installed version out of a prefix, journaled in its removal record
// (removal_record.hpp) so that a run killed at any point is finished by the next one or
// stops with the inconsistency error, never destroying what it cannot prove to be the
// removed version. The caller holds the prefix metadata lock and has admitted the
// operation:
//
//   fresh:   begin_software_removal  -> continue_software_removal
//   resumed: load_software_removal   -> continue_software_removal
//
// continue_software_removal moves the version tree to its quarantine name (the only
// move), records "quarantined", empties and removes the quarantine entry by entry beneath
// verified descriptors, removes the recorded exposure, records "cleaned", deletes the
// receipt (only when it is still the recorded one) and then the record, or completes the
// operation with it. Each phase is recorded before its destructive step; every resumed
// step proves the receipt and the tree identities again first.
//
// Failures: missing_receipt_error for a version tree without receipt; otherwise the
// software inconsistency error (with the system error as source for a failed rename,
// removal, unlink or identity read). Errors of called services pass through.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/operation_reference.hpp"
#include "core/software/removal_record.hpp"
#include "core/software/software_records.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

// The removal record together with where it lives; dropping it closes the prefix.
struct RemovalState {
    SoftwareRemovalRecord record;
    std::string prefix_path;
    SoftwareRecordKey key;
    sys::UniqueFd prefix;
    // Whether the prefix directory may hold a change no flush of this run has covered; a
    // flush with nothing new since the last one is skipped. A loaded record starts so,
    // since an interrupted run may have left its last change unflushed.
    bool prefix_unflushed = true;
};

// None when the prefix holds no tree of the version (nothing is written); otherwise the
// state after the "prepared" record was stored.
Result<std::optional<RemovalState>> begin_software_removal(const std::string& prefix_path, std::string_view command,
                                                           std::string_view version,
                                                           const std::optional<OperationReference>& operation);

// None when there is no prefix, no store or no removal record of the command; otherwise
// the stored record once it has passed every check against the prefix.
Result<std::optional<RemovalState>> load_software_removal(const std::string& prefix_path, std::string_view command);

// Runs the removal from its recorded phase to the end; the state is released on every path.
Result<void> continue_software_removal(RemovalState state);

// The exposure of the command in bin when it exposes the version being removed.
Result<std::optional<RemovalSnapshot>> capture_removal_exposure(const std::string& prefix_path,
                                                                std::string_view command, std::string_view version);

// The prefix path still opens to the recorded identity and the active operation is the
// recorded one (none when the record has none).
Result<void> check_removal_prefix(const RemovalState& state);

// Re-checks the prefix, then replaces the stored record with the state's.
Result<void> encode_removal_record(const RemovalState& state);

}  // namespace vss::core::software
