#pragma once
// Laying a directory tree onto a target: a plain backup slot's `payload` when a restore
// puts it back, or a catalog setup's home tree when it is installed. Runs under the
// target lock, inside an apply or a recovery.
//
// The source is walked without following a link (a link anywhere in it is refused); the
// harness's runtime entries are never laid. In key-level mode (a setup's tree) a top-level
// file goes through the managed file writer: a JSON file merges member by member and is
// recorded, the instruction file keeps its managed region. Otherwise (a saved payload)
// every file goes back exactly as it was saved. Every file below a top-level directory is
// written whole. Each file takes the source file's permission bits; a directory the lay
// creates takes the source directory's once its content is in. The target side is
// reached from the target down, never through a link.
//
// Durability is the lay's, not each file's: every file is staged into one WriteBatch
// (write_batch.hpp) and the batch is committed at the end (one flush of the files, the
// renames, one flush of each changed directory), so when a lay returns success everything
// it wrote is durable. A lay that fails or is interrupted leaves some files replaced and
// possibly staging names beside others; it runs inside an apply or a recovery, whose
// journal makes recovery put the target back and take the staging names away.

#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/fs/remembered_files.hpp"

namespace vss::engine {

// What a lay does where the target holds an entry of another kind (neither a directory nor
// a link) at a directory it lays: refuse it ("cannot create {}"), or keep it as the user
// left it and lay nothing beneath it, as laying a slot back to undo a change does.
enum class EntryInTheWay { refused, kept };

// Lays every entry of `source` onto `target` and returns the relative paths of the files
// written (staging files of durable replacement left out), sorted by bytes. The first
// failure ends it, leaving what was written. Failures: "cannot list {}", "cannot read an
// entry of {}", unrecordable_name_message (core/fs/path.hpp), "cannot read {}" (also for
// a pipe, socket or device), "cannot create {}" (provider_unavailable); "{} is a symbolic
// link and is not captured" (a link in the source) and the target side's link refusal
// (digest_mismatch); those of write_managed_file and durable replacement.
core::WireResult<std::vector<std::string>> lay_tree_files(const std::string& target, const std::string& source,
                                                          bool key_level);

// Withdraws every path this provider recorded writing (load_recorded_written_paths for the
// scope; withdraw_managed_file with `key_level`), then lays `source` as lay_tree_files
// does and returns what it wrote. The first failure ends it. A recorded path at which the
// source holds a regular file is not withdrawn first (the lay replaces it whole, which
// ends the same), unless it is a JSON file in key-level mode. The directories the
// withdrawals changed are flushed with the lay's batch, once each.
// With `remembered` (what a digest of `source` read), a source file whose status shows it
// unchanged since then is laid from those bytes instead of being read again; any other is
// read as always.
core::WireResult<std::vector<std::string>> lay_tree_onto_target(const std::string& target, const std::string& source,
                                                                std::optional<core::TargetScope> scope,
                                                                bool key_level,
                                                                const core::RememberedFiles* remembered = nullptr,
                                                                EntryInTheWay in_the_way = EntryInTheWay::refused);

}  // namespace vss::engine
