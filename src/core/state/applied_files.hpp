#pragma once
// What a change of the setup left at the paths the provider recorded writing, kept beside
// the provider state so that a later command can tell which of those files changed since
// (and how), and which files were added in the directories it owns.
//
// File: <state directory>/applied-files.json, canonical JSON {"schema_version":1,
// "states":[...]}, each state {"entries":[[path,kind,detail],...],"neighbours":[path,...]}:
// the tree entries of the written paths as the change left them (tree_observation.hpp),
// and the other files that stood then in the directories the provider owns. At most two
// states are kept: the one the last change left, and the one it was made over, which a
// recovery of that change, interrupted, lays back.
//
// The file is a help, never a proof: a state describes a provider state only when the
// tree digest of its entries is that provider state's target identity digest. A state the
// target has moved past (a recovery, a forward configuration, a copy from elsewhere) is
// therefore never taken for the one in place; a reader then goes without.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/fs/tree_observation.hpp"

namespace vss::core {

inline constexpr std::string_view APPLIED_FILES_FILE_NAME = "applied-files.json";

struct AppliedFiles {
    std::vector<TreeEntry> entries;       // sorted by path
    std::vector<std::string> neighbours;  // sorted

    friend bool operator==(const AppliedFiles&, const AppliedFiles&) = default;
};

// The state whose entries have the tree digest `identity`, read from the state directory
// `state_dir_name` of the target without following a link; none when there is no file, no
// such state, or content that is no such record. Failures: those of read_file_beneath.
Result<std::optional<AppliedFiles>> read_applied_files(const std::string& target, std::string_view state_dir_name,
                                                       const std::string& identity);

// Writes `files` as the newest state by durable replacement, keeping beside it the state
// the file holds for `kept_identity` (the identity of the state the change was made over),
// if any. A file that cannot be read or parsed is replaced. Failures: those of the durable
// replacement; a text JSON cannot carry is written with U+FFFD, which no identity matches.
Result<void> write_applied_files(const std::string& target, std::string_view state_dir_name,
                                 const AppliedFiles& files, const std::optional<std::string>& kept_identity);

}  // namespace vss::core
