#pragma once
// Paths the program is about to write inside a directory that a user and the harness
// also write into: a symbolic link on the way is refused, never written through.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/fs/durable_file.hpp"

namespace vss::core {

class WriteBatch;

// Every component of `path` below `root` is examined without following a link, the last
// one included; the root itself was resolved by the caller. A missing component and
// everything after it pass (the writer creates them). Refusals: "{} is not inside {}"
// (path, root; state_unavailable; also for a ".." below the root), "{} is a symbolic
// link and is not written through" (the path so far; integrity_mismatch), "cannot read
// {}" (the path so far; state_unavailable).
Result<void> ensure_no_symlink_in_path(const std::string& root, const std::string& path);

// For a path about to be removed rather than written: examined as ensure_no_symlink_in_path
// examines it, with the same refusals, and true when every component is there. A missing
// component, or one beneath a non-directory (nothing can stand beneath a file), ends the
// walk with false: nothing is there to remove. With LinkOnTheWay::ends_the_walk, a link
// (never followed) ends it with false too instead of being refused: for what this program
// made, which stands beneath no link, since it writes nothing through one.
enum class LinkOnTheWay { refused, ends_the_walk };
Result<bool> reach_without_following(const std::string& root, const std::string& path,
                                     LinkOnTheWay link = LinkOnTheWay::refused);

// A missing path passes; a link at it is refused as above; "cannot read {}" otherwise.
Result<void> refuse_symlink_target(const std::string& path);

// replace_file_durably for a `path` below `root` that walks down from the root one
// directory at a time without following a link, creating missing directories (mode 0777
// before the mask), and stages and renames inside the directory it reached. The check of
// ensure_no_symlink_in_path and the write thus see the same directories even when the
// tree changes meanwhile. Refusals as for ensure_no_symlink_in_path and
// replace_file_durably; "cannot create {}" names the directory that could not be made.
// `mode` chooses the file's permission bits (FileMode, replace_file_durably_at). With
// `batch`, the file is only staged there (and a directory made on the way noted as a
// change of its parent): nothing is durable, nor the destination replaced, before the
// batch's commit() (write_batch.hpp).
Result<void> replace_file_durably_beneath(const std::string& root, const std::string& path, std::string_view content,
                                          FileMode mode = {}, WriteBatch* batch = nullptr);

// The current content of a file below `root` that is about to be rewritten, reached the
// same way: down from the root one directory at a time, no link followed, the file itself
// opened without following a link and without blocking. Nothing at the path, or a missing
// directory on the way, gives none. Refusals: as ensure_no_symlink_in_path (the file
// itself included); "cannot read {}" (the path; state_unavailable) for anything but a
// regular file, one larger than `max_bytes`, or a failed read.
struct CurrentFile {
    std::string content;
    mode_t mode = 0;  // permission bits
};
Result<std::optional<CurrentFile>> read_file_beneath(const std::string& root, const std::string& path,
                                                     std::size_t max_bytes);

}  // namespace vss::core
