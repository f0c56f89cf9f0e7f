#pragma once
// Copying the paths a backup captures from a target into a new slot's `payload`.
//
//   PayloadCapture capture(target, payload);   // payload: an empty directory of a new slot
//   capture.add("AGENTS.md"); capture.add("skills"); ...
//   capture.finish();                          // before the slot's record is written
//
// Each path is reached from the target one directory at a time without following a link;
// one that does not exist is skipped. A directory is copied whole, every directory with
// its permission bits (the ones on the way to a captured path included) and every file
// with its content and permission bits. The harness's runtime entries are never copied.
// Nothing in the target changes. Files are written without a flush each; finish() is the
// flush phase: the directories take their modes (deepest first), then one flush of the
// payload's file system makes the files, the directories' entries and their modes
// durable, so a record written afterwards never points at content a crash could still
// take away. Until finish() returns, nothing copied is durable.
//
// Failures (state_unavailable unless noted), each ending the capture with what was copied
// so far left in place: "{} is a symbolic link and is not captured" (integrity_mismatch),
// unrecordable_name_message (core/fs/path.hpp), "cannot stat {}", "cannot list {}",
// "cannot read an entry of {}", "cannot create {}", "cannot copy {} to {}" (also for a
// pipe, socket or device, which is never opened for reading).

#include <dirent.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/fs/write_batch.hpp"

namespace vss::engine {

// Whether `relative` is a runtime entry of the harness or lies below one.
bool is_runtime_path(const std::string& relative);

class PayloadCapture {
public:
    PayloadCapture(std::string target, std::string payload);

    // Copies one relative path; a path at or below one already added is done.
    core::Result<void> add(const std::string& relative);
    core::Result<void> finish();

private:
    core::Result<void> copy_entry(int src_dir, const std::string& name, const std::string& source, int dst_dir,
                                  const std::string& destination, const std::string& relative,
                                  unsigned char listed_type = DT_UNKNOWN);
    core::Result<void> copy_directory(int src_dir, const std::string& source, int dst_dir,
                                      const std::string& destination, const std::string& relative);

    // Whether `relative` or a directory above it was added already.
    bool covered(const std::string& relative) const;

    // The directory of the path added last, in the target and in the payload.
    struct HeldParent {
        bool held = false;
        std::string relative;  // with its trailing "/", or empty for the top
        core::sys::UniqueFd src;
        core::sys::UniqueFd dst;
        std::string source;
        std::string destination;
    };

    std::string target_;
    std::string payload_;
    std::set<std::string> added_;
    HeldParent parent_;
    // Every payload directory made, in the order made, with the mode it is to have.
    std::vector<std::pair<std::string, mode_t>> directories_;
    // The payload's file system, flushed by finish().
    core::FileSystemFlush files_flush_;
};

}  // namespace vss::engine
