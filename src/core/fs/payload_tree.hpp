#pragma once
// The two tree walks used when files are captured into a backup slot's payload: one
// copies a directory tree and refuses links inside it, the other lists the links below
// a path so that its caller can refuse them.

#include <expected>
#include <string>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

// Copies the tree below `source` into `destination` (created with its missing
// ancestors): directories recursively, every file with its content and permission bits,
// an existing destination file overwritten. Each copied file and each destination
// directory is flushed, so a record written after the capture never points at content
// that a crash could still take away. The first failure ends the capture; what was
// copied stays. Refusals: "{} is a symbolic link and is not written through" (a link at
// the destination or a destination entry; integrity_mismatch), "{} is a symbolic link
// and is not captured" (a link in the source; integrity_mismatch), "cannot create {}",
// "cannot list {}", "cannot read an entry of {}", "{} has a name this kernel cannot
// represent", "cannot stat {}", "cannot copy {} to {}" (state_unavailable). A pipe,
// socket or device in the source is never read: it fails as a copy whose source is not
// a regular file.
Result<void> capture_payload_tree(const std::string& source, const std::string& destination);

// Copies the regular file `name` beneath `src_dir` to `dst_name` beneath `dst_dir`
// (AT_FDCWD and paths work too), content and all twelve permission bits, and flushes it;
// with `flush` false it is not flushed, and the copy is durable only once the caller's
// flush phase (a FileSystemFlush of the destination's file system) has succeeded.
// The destination is opened without following a link and without blocking, and must be a
// regular file; `exclusive` requires it to be new, otherwise it is truncated. A pipe,
// socket or device at the source is never read. The error is the cause of the failure,
// for the caller's "cannot copy {} to {}".
std::expected<void, std::string> copy_regular_file_at(int src_dir, const std::string& name, const std::string& source,
                                                      int dst_dir, const std::string& dst_name,
                                                      const std::string& destination, bool exclusive,
                                                      bool flush = true);

// Appends to `links` the relative path of every symbolic link at or below `path`, whose
// own relative path text is `relative` ("{relative}/{name}" below it, names as UTF-8
// text with U+FFFD for invalid bytes), in the order the walk meets them. Links are not
// followed; a missing path adds nothing. Failures: "cannot stat {}", "cannot list {}",
// "cannot read an entry of {}" (state_unavailable). With `specials`, the relative path of
// every entry that is neither a directory, a regular file nor a link (a FIFO, a socket, a
// device) is appended there.
Result<void> collect_symbolic_links(const std::string& path, const std::string& relative,
                                    std::vector<std::string>& links, std::vector<std::string>* specials = nullptr);
// The same, given the status `sys::lstat(path)` gave (or its error): for callers that read
// it beneath a directory they hold.
Result<void> collect_symbolic_links_from(const sys::SysResult<struct stat>& st, const std::string& path,
                                         const std::string& relative, std::vector<std::string>& links,
                                         std::vector<std::string>* specials = nullptr);

}  // namespace vss::core
