#pragma once
// The recorded configuration ownership of a target: which paths this provider owns there,
// and how much of each. A path the provider state records as written is owned whole,
// unless the written-fields ledger records top-level keys for it: then the provider owns
// only those keys of a structured file (a contribution).
//
// The answer is all or nothing: a state of another provider, harness, target or schema, a
// ledger that names a path the state does not list, a malformed ledger, or anything beyond
// the limits below gives no answer at all rather than a partial one. Nothing is written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/state/provider_state.hpp"

namespace vss::engine {

inline constexpr std::size_t OWNERSHIP_MAX_PATHS = 8192;
inline constexpr std::size_t OWNERSHIP_MAX_PATH_BYTES = 4096;
inline constexpr std::size_t OWNERSHIP_MAX_SEGMENT_BYTES = 255;
inline constexpr std::size_t OWNERSHIP_MAX_KEYS = 2000;
inline constexpr std::size_t OWNERSHIP_MAX_KEY_BYTES = 255;

struct OwnershipRecord {
    std::string path;
    bool contribution = false;           // "contribution", else "whole"
    std::optional<std::string> parser_id;  // "toml/1" or "json/1" for a contribution
    std::vector<std::string> ownership_keys;  // ascending bytes; empty when whole

    friend bool operator==(const OwnershipRecord&, const OwnershipRecord&) = default;
};

// One record per recorded written path, in ascending byte order of the path; empty when
// the target has neither a provider state nor ledger entries; none when ownership cannot
// be determined. `target_root` is the canonical target directory; `load` the result of
// reading its provider state file.
std::optional<std::vector<OwnershipRecord>> load_recorded_ownership(const core::HarnessDescriptor& descriptor,
                                                                    const std::string& target_root,
                                                                    const core::ProviderStateLoad& load);

// null, or the array of {"path", "ownership", "parser_id", "ownership_keys"} objects,
// written from the records without building a value of them.
void write_ownership(const std::optional<std::vector<OwnershipRecord>>& ownership, core::json::CompactStream& out);

// Whether the provider state was written by a forward operation that left files in the
// target: the forward road's state names no backup slot, while the setup road's always
// names the slot its change was captured into; and it records written paths.
bool records_forward_configuration(const core::ProviderState& state);

// Whether the record of the keys this provider owns in the target is lost. The forward
// road writes the ledger beside every provider state it writes ("{}" when it records no
// key), and the setup road keeps no ledger with nothing in it. So a state that records a
// forward configuration (records_forward_configuration), with no ledger beside it, was
// written by a forward operation whose ledger has since been removed (alone, or with the
// whole state directory). `state_bytes` are the provider state file's
// bytes as read beside the ledger (none: no file); bytes that do not decode as this
// schema's state record nothing here (the ownership check refuses them).
bool owned_keys_record_lost(const core::HarnessDescriptor& descriptor, std::optional<std::string_view> state_bytes,
                            bool ledger_present);

// Where the provider state file is gone (`load` absent) while the ledger still records
// keys, refuses "{target}/{provider state file} is gone while {target}/{state
// directory}/written-fields.json records keys this provider owns; put the provider state
// file back as it was, or remove the ledger to leave those keys in their files as your
// own, then plan again" (stale): nothing can tell which other files it recorded, and only
// the user knows whether a copy of it is kept. Every change, forward or not, is refused so
// in that state, and that is its only way out.
core::WireResult<void> require_provider_state_beside_keys(const core::HarnessDescriptor& descriptor,
                                                          const core::CanonicalTarget& target,
                                                          const core::ProviderStateLoad& load);

// Reads the target's provider state and requires its recorded ownership to be determined.
// Refusals: the state read's failure converted; require_provider_state_beside_keys;
// otherwise "forward configuration requires the original bound plan and unchanged owned
// state" (stale) when it is not determined.
core::WireResult<void> load_forward_ownership(const core::HarnessDescriptor& descriptor,
                                              const core::CanonicalTarget& target);

}  // namespace vss::engine
