#pragma once
// Durable replacement of a whole file: a reader, or a crash at any moment, finds either
// the complete old file or the complete new one, and on success the new content and its
// directory entry have been flushed to disk. It costs two flushes per file: for the many
// files of one change, stage them into a WriteBatch (write_batch.hpp) instead, which makes
// them durable together.
//
// Calling sequence of replace_file_durably(destination, content):
//   1. the parent directory and its missing ancestors are created (mode 0777 before the mask);
//   2. whatever lies at the staging name ".<name>.staging" beside the destination is
//      removed, and the staging file is created anew, exclusively and without following a
//      link (mode 0666 before the mask), so that nothing planted there can redirect the write;
//   3. the content is written whole, the staging file takes the destination's permission
//      bits (all twelve, a link at the destination followed) and is flushed;
//   4. the staging file is renamed over the destination, which is the only step that
//      changes it, and the directory is flushed (a failure of that flush is ignored).
// Every failure is state_unavailable and leaves the destination untouched; a failure
// before the rename removes the staging file again. Writers of one destination are
// serialised by their callers (the target lock).

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

// "." + name + ".staging".
std::string staging_file_name(std::string_view name);

// A name of that form: valid UTF-8, at least 10 bytes, "." first and ".staging" last.
// Tree digests leave such names out.
bool is_staging_file_name(std::string_view name);

// Messages: "{} has no parent directory", "{} has no usable file name" (the destination),
// "cannot create {}" (the parent), "cannot stage {}" (the staging file), "cannot preserve
// the mode of {}" (the destination), "cannot promote {} to {}" (staging, destination).
Result<void> replace_file_durably(const std::string& destination, std::string_view content);

// Steps 2 to 4 for the destination `name` directly inside the open directory `dirfd`;
// `directory` is that directory's path, used in messages only. With `mode`, the staging
// file takes those permission bits instead of the destination's, so that content and mode
// become durable together.
Result<void> replace_file_durably_at(int dirfd, const std::string& directory, const std::string& name,
                                     std::string_view content, std::optional<mode_t> mode = std::nullopt);

// Steps 2 and 3 without the flush: the staging file of `name` inside `dirfd`, written
// whole and given its mode (`mode`, else the destination's), still open. Nothing of it is
// durable yet and the destination is untouched; the caller flushes and renames it (a
// WriteBatch does both for many files at once). A failure removes the staging file again.
// Messages as replace_file_durably_at.
Result<sys::UniqueFd> stage_file_at(int dirfd, const std::string& directory, const std::string& name,
                                    std::string_view content, std::optional<mode_t> mode);

// Flushes a directory to disk; every failure is ignored.
void sync_directory(const std::string& path);

// Removes the entry at `path` (a link itself, never what it points to), then flushes its
// directory. The system error of the removal comes back unchanged, not-found included.
sys::SysResult<void> remove_file_and_sync(const std::string& path);

// As remove_file_and_sync, except that a path with nothing at it is done.
sys::SysResult<void> remove_file_if_present(const std::string& path);

}  // namespace vss::core
