#pragma once
// Writing and withdrawing one file of a setup in a target, under the target lock.
//
// Whole-file by default. In key-level mode a JSON file is shared with the user: a write
// sets only the top-level members the setup's version holds and keeps every other member,
// recording the names it wrote in the written-fields ledger (before the file is touched);
// a withdrawal removes exactly the recorded members again. The instruction file carries
// its managed region through both: a write keeps the current region, a withdrawal keeps
// only the front matter and the region. Runtime entries of the harness are never removed.
//
// `root` is the canonical target directory and `relative` a path below it, exactly as it
// is recorded. Every file is written by durable replacement, walking down from the root
// without following a link; the current content of a JSON file is read the same way,
// must be a regular file of at most MAX_MANAGED_JSON_BYTES, and keeps every digit of its
// numbers. Failures are refusals: provider_unavailable, or digest_mismatch for a symbolic
// link on the way.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/wire_refusal.hpp"
#include "core/fs/write_batch.hpp"

namespace vss::engine {

inline constexpr std::size_t MAX_MANAGED_JSON_BYTES = 33'554'432;

// A relative path whose final component is a name with a "." after its first character
// and, after the last ".", exactly "json" in any ASCII letter case.
bool is_json_path(std::string_view relative);

// Writes `desired` to `relative`; `mode` chooses its permission bits (FileMode: by default
// it keeps its current ones, a new file gets 0666 less the mask). With
// `batch` the file is staged into it, and replaced and made durable by its commit(); the
// ledger is still written (durably) before.
// Refusals: "{} does not parse as JSON; refused rather than overwriting it whole" (a
// key-level write over a JSON path holding something else), "cannot read {}", the
// instruction surface's "cannot read instruction surface {}: {}", "instruction surface {}
// is not UTF-8: {}" and "instruction surface {} has ambiguous markers", and those of the
// ledger and of durable replacement. A refused write leaves the file as it was.
core::WireResult<void> write_managed_file(const std::string& root, const std::string& relative,
                                          std::string_view desired, bool key_level,
                                          core::FileMode mode = {}, core::WriteBatch* batch = nullptr);

// A desired JSON file that the reader refuses (a number out of range, say) cannot be
// merged member by member, and writing it whole would replace the user's file: "the
// setup's {} does not parse as JSON here; refused rather than writing it over the file
// whole" (provider_unavailable). Other paths pass.
core::WireResult<void> check_desired_json(std::string_view relative, std::string_view desired);

// Before a key-level rewrite of a JSON file the setup wrote before: takes out the members
// the ledger records for it that `desired` no longer holds, so that the file and the
// ledger agree after the write. Nothing is done when `desired` is not an object or the
// file is not one.
core::WireResult<void> withdraw_dropped_members(const std::string& root, const std::string& relative,
                                                std::string_view desired);

// Withdraws `relative`: the recorded members of a key-level JSON file (the file goes when
// one of them went and none remains), the setup's text of the instruction file (when it
// has a region), or the whole path otherwise. A path that does not exist is done, its ledger entry dropped.
// Refusals: "{} does not parse as a JSON object; refused rather than removing it whole",
// "cannot read {}", "cannot encode {}", "cannot remove {}", the instruction surface's,
// and those of the ledger. With `batch` a removal's directory is flushed by its commit()
// rather than at once (remove_entry_synced); a file rewritten is still made durable at once.
core::WireResult<void> withdraw_managed_file(const std::string& root, const std::string& relative, bool key_level,
                                             core::WriteBatch* batch = nullptr);

}  // namespace vss::engine
