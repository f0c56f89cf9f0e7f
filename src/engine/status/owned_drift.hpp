#pragma once
// What a forward configuration applied that no longer stands in the target, file by file:
// the files and the owned keys the provider state and the ledger record, compared with
// what is there now. The recorded target identity digest says only that something below
// the recorded paths changed since it was measured, and it was measured over what stood
// when the operation finished, which is the user's version of a file changed before then;
// this names each file whose recorded part is not in place.
//
// Only the state of a forward-configured target is looked at (records_forward_configuration).
// For each recorded written path: a file gone, or something other than a regular file in
// its place. A file written whole is this setup's, and one whose bytes differ from what
// the operation the state names wrote there, where the forward store keeps that
// (applied_record.hpp), has changed. In a file the ledger records keys in only those keys
// are the setup's: a text that no longer parses as its format, and each owned key missing
// from its root or whose item differs from the one recorded as written there, is drift;
// the user's own items there are not. A ledger that does not parse is itself named. Files
// are reached beneath the target without following a link; nothing is written, and the
// store is read without the target lock.

#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/tree_observation.hpp"
#include "core/state/provider_state.hpp"

namespace vss::engine {

struct OwnedDrift {
    std::string path;  // relative to the target
    std::string what;  // "missing", "vesk, which this setup wrote there, has changed", ...
};

// `observed` is the report's own measurement of the recorded written paths (no file is
// observed twice; only the files with owned keys are read). Empty for a target that is not
// forward configured. Refusals: a file with owned keys or the ledger that cannot be read
// ("cannot read {}", state_unavailable), or a link on the way to one (integrity_mismatch).
core::WireResult<std::vector<OwnedDrift>> find_owned_drift(const core::CanonicalTarget& target,
                                                           const core::ProviderState& state,
                                                           const core::ObservedTree& observed);

// The drift as terminal report lines: "{path}: {what}", escaped for the terminal.
std::vector<std::string> owned_drift_lines(const std::vector<OwnedDrift>& drift);

}  // namespace vss::engine
