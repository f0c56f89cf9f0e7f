#pragma once
// The context of a forward configuration operation: what it leaves behind (the ledger of
// written keys and the applied-setup members of the provider state) and what the ledger
// and the provider state file looked like before it started. It is kept with the
// operation as a JSON value and read back when the operation is resumed or finished; only
// this program writes and reads it.
//
// JSON form, members always in this order:
//   Context     {"written_fields": {path: [key...]}, "ledger_before": Observation,
//                "state_before": Observation, "applied": Applied}
//   Observation {"parents": {dir: [device, inode]}, "file": Stamp | null}
//   Stamp       {"identity": [device, inode], "digest": text, "length": n, "mode": n}
//   Applied     {"setup_id", "setup_definition_digest", "setup_version",
//                "setup_version_passport_digest": text | null, "written_paths": [text],
//                "bundle_format", "bundle_digest", "artifact_digest": text | null,
//                "component_refs": [text]}
// The decoder takes exactly this: a record is an object of its members (an unknown or a
// repeated member fails, a missing required one fails, a missing optional one is absent)
// or an array of all its members' values in order. Integers are non-negative and fit 64
// bits (a mode 32 bits); texts are strings. Its failure carries no text for anyone: the
// caller answers with the binding refusal.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/forward/change_records.hpp"
#include "engine/apply/applied.hpp"

namespace vss::engine {

// The same observations the forward store records of a file (compared, when a run
// resumes the operation, with core::forward::unchanged_since_recorded).
using core::forward::IdentityPair;
using core::forward::Observation;
using core::forward::ParentMap;
using core::forward::Stamp;

struct Context {
    std::map<std::string, std::vector<std::string>> written_fields;
    Observation ledger_before;
    Observation state_before;
    Applied applied;
    friend bool operator==(const Context&, const Context&) = default;
};

core::json::Value encode_forward_context(const Context& context);

// The context, or none when the value is not exactly the form above.
std::optional<Context> decode_forward_context(const core::json::Value& value);

}  // namespace vss::engine
