#pragma once
// What a completed forward operation applied, kept with its row in the forward store once
// its changes are deleted: for each file it wrote, the digest of the bytes it wrote; and
// for each key it owns in a shared file, the digest of the item it wrote there
// (owned_item_digest), so that a later change of the user's own items in that file is told
// from a change of the setup's. The completion writes it, in the same transaction, as the
// completed row's context:
//   {"applied":{"<path>":"sha256:…",…},"owned":{"<path>":{"<key>":"sha256:…",…},…}}
// A row completed by an earlier build, or by a cancellation, holds "{}" there instead,
// which records nothing.
//
// The reports read it to tell which file differs from what was applied: without the
// target lock, the store opened for reading only (its records lock shared for a moment,
// nothing made), and only for the row of the operation the provider state names. Whatever
// stops that read (no store, a store of another target, a writer holding it at that
// moment, a row of another kind) answers none: the reports then say less, never more.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/forward/change_records.hpp"
#include "core/json/value.hpp"
#include "engine/forward/written_fields.hpp"

namespace vss::engine {

struct AppliedRecord {
    std::map<std::string, std::string> files;                          // path to the digest of its bytes
    std::map<std::string, std::map<std::string, std::string>> owned;  // path to key to item digest
};

// The completed row's context for the changes of the target's (without the closing ones),
// `keys` the keys the operation owns in each file (its new ledger). A removal records
// nothing.
core::json::Value applied_context(std::span<const core::forward::ForwardChange> changes, const WrittenFields& keys);

// What the completed operation `id` of plan `plan_digest` applied, read from the store
// beneath the state directory of the target at `target_path` (`state_dir_name` in it);
// none as said above.
std::optional<AppliedRecord> read_applied_record(const std::string& target_path, std::string_view state_dir_name,
                                                 std::string_view id, std::string_view plan_digest);

}  // namespace vss::engine
