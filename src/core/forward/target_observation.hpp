#pragma once
// How a forward operation looks at a file of its target (or at journal.json in the state
// directory): the parent directories are opened one by one beneath a base directory,
// never following a link and never leaving it; the file must be a regular file with
// exactly one link of at most 32 MiB, opened without blocking, and must not change while
// it is read (identity, size, modification time, mode and the name's own status checked
// around the read); the parent chain is walked again afterwards and must be the same.
// A missing file, or a missing directory on the way, is an observation without a file.
//
// Every refusal is the forward failure, with the failed system call as source where one
// failed. Nothing here writes, except the directories open_parent_chain makes when asked
// (mode 0o777 before the umask, each flushed into its parent before it is used).

#include <optional>
#include <string>

#include "core/error/provider_error.hpp"
#include "core/forward/change_records.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::forward {

inline constexpr std::size_t OBSERVED_FILE_LIMIT = 33554432;  // 32 MiB

struct ObservedFile {
    Stamp stamp;
    std::string bytes;
};

struct TargetObservation {
    ParentMap parents;
    std::optional<ObservedFile> file;

    Observation observation() const;
};

// An absolute directory path: the parent resolved by the system (links followed), the
// last component opened beneath it without following a link.
Result<sys::UniqueFd> open_directory_path(const std::string& path);
Result<IdentityPair> directory_identity(int fd);

// Opens "." beneath the descriptor and flushes it.
Result<void> sync_directory_at(int dirfd);

struct ParentChain {
    std::optional<sys::UniqueFd> directory;  // the path's own directory; none when one is missing
    ParentMap parents;
};
Result<ParentChain> open_parent_chain(int base_fd, const std::string& record_path, bool make_missing);

// `name` directly beneath `dirfd`; none when nothing has that name.
Result<std::optional<ObservedFile>> read_stable_file(int dirfd, const std::string& name);

Result<TargetObservation> verify_recorded_file(int base_fd, const std::string& record_path);
Result<TargetObservation> observe_target_file(const std::string& target_path, const std::string& record_path);

// Every recorded parent directory observed again under its name, as a directory (the
// walk never follows a link); extra observed ones are allowed. Its identity may be new:
// a run that resumes an operation finds a directory copied and put back in its place as
// the one recorded, as it finds a file saved anew.
Result<void> check_recorded_parents(const ParentMap& recorded, const ParentMap& observed);
// Within one run: every directory observed earlier is observed later with the same
// identity; extra later ones are allowed.
Result<void> check_same_parents(const ParentMap& earlier, const ParentMap& later);

// Both none, or the file has the content's digest, length and mode.
bool file_matches_content(const std::optional<Stamp>& file, const std::optional<ChangeContent>& content);

}  // namespace vss::core::forward
