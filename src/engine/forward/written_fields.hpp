#pragma once
// The written-fields ledger: for every JSON file a setup wrote member by member, the
// top-level member names it wrote there, so that a withdrawal removes exactly those and
// leaves the user's own members. It lives as `written-fields.json` in the target's state
// directory and exists only while it records at least one path.
//
// On disk: one compact JSON object (no whitespace, no line end), the recorded paths as
// member names in ascending byte order, each an array of the member names in the order
// they were written. Reading: an absent file is an empty ledger; a repeated path takes its
// last value.
//
// Every operation here runs under the target lock; failures are ProviderErrors.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"

namespace vss::engine {

inline constexpr std::string_view WRITTEN_FIELDS_FILE_NAME = "written-fields.json";
// Far beyond any ledger a setup can produce; it only keeps a planted file from being read
// without end.
inline constexpr std::size_t MAX_WRITTEN_FIELDS_BYTES = 33'554'432;

// Recorded path (as the caller passed it) to the member names written there.
using WrittenFields = std::map<std::string, std::vector<std::string>>;

// The ledger's path for a target root: root/<state directory>/written-fields.json.
std::string written_fields_path(const std::string& root);

// The ledger held by `text`, or none when it is not one JSON object of arrays of strings.
std::optional<WrittenFields> parse_written_fields(std::string_view text);

// The compact bytes of the ledger; "cannot encode written-fields" (state_unavailable)
// when a path or name is not UTF-8.
core::Result<std::string> encode_written_fields(const WrittenFields& ledger);

// The ledger of the target `root`, read without following a link. Failures
// (state_unavailable): "cannot read {}", "cannot parse {}" (the ledger path); a link on the
// way is refused as for any write below the target.
core::Result<WrittenFields> read_written_fields(const std::string& root);

// Replaces the ledger file by durable replacement, or deletes it (then flushing the state
// directory) when the ledger is empty. Failures are those of the write, or "cannot remove
// {}" (the ledger path).
core::Result<void> store_written_fields(const std::string& root, const WrittenFields& ledger);

// Records `names` for `relative`, replacing any earlier list.
core::Result<void> record_written_fields(const std::string& root, const std::string& relative,
                                         std::vector<std::string> names);

// Drops the entry of `relative`; nothing happens when it has none. A failure to read or
// to store the ledger is returned, so the ledger never names a withdrawal that was lost.
core::Result<void> forget_written_fields(const std::string& root, const std::string& relative);

// Deletes the ledger file; an absent one is fine.
core::Result<void> delete_written_fields(const std::string& root);

}  // namespace vss::engine
