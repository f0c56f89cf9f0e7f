#pragma once
// How a forward operation looks at a file of its target (or at journal.json in the state
// directory): the parent directories are opened one by one beneath a base directory,
// never following a link and never leaving it; the file must be a regular file with
// exactly one link of at most 32 MiB, opened without blocking, and must not change while
// it is read (identity, size, modification time, mode and the name's own status checked
// around the read); the parent chain is walked again afterwards and must be the same.
// A missing file, or a missing directory on the way, is an observation without a file.
//
// Refusals (recovery_required) name the path as the base directory shows it: "{path} is
// not a regular file, ..." (a link, a directory or a special file where a file is
// governed), "{path} is not a directory, ..." (the same on the way to it), "{path} has
// {n} hard links, ..." (each saying how to get out); a failed system call as "cannot
// {step} {path}: {reason}". A file that changed while it was read, or one over the bound,
// is the forward failure. Nothing here writes, except the directories open_parent_chain
// makes when asked (mode 0o777 before the umask, each flushed into its parent before it is
// used).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/forward/change_records.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::forward {

inline constexpr std::size_t OBSERVED_FILE_LIMIT = 33554432;  // 32 MiB

// A directory the forward road works beneath (not owned), and the path its refusals show
// for it: the target's canonical path, or its state directory.
struct BaseDir {
    int fd = -1;
    std::string shown;

    // `relative` beneath it, as refusals show it.
    std::string show(std::string_view relative) const;
};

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
Result<IdentityPair> directory_identity(int fd, std::string_view shown = "directory");

// Opens "." beneath the descriptor and flushes it.
Result<void> sync_directory_at(int dirfd, std::string_view shown = "directory");

struct ParentChain {
    std::optional<sys::UniqueFd> directory;  // the path's own directory; none when one is missing
    ParentMap parents;
};
Result<ParentChain> open_parent_chain(const BaseDir& base, const std::string& record_path, bool make_missing);

// `name` directly beneath `dirfd`, shown as `shown`; none when nothing has that name.
Result<std::optional<ObservedFile>> read_stable_file(int dirfd, const std::string& name, const std::string& shown);

Result<TargetObservation> verify_recorded_file(const BaseDir& base, const std::string& record_path);
Result<TargetObservation> observe_target_file(const std::string& target_path, const std::string& record_path);

// Every recorded parent directory observed again under its name, as a directory (the
// walk never follows a link); extra observed ones are allowed. Its identity may be new:
// a run that resumes an operation finds a directory copied and put back in its place as
// the one recorded, as it finds a file saved anew.
Result<void> check_recorded_parents(const ParentMap& recorded, const ParentMap& observed);
// Within one run: every directory observed earlier is observed later with the same
// identity; extra later ones are allowed.
Result<void> check_same_parents(const ParentMap& earlier, const ParentMap& later);

// What a resumed operation makes of a change whose path the user changed or removed before
// the change was made: the change made again over the path as it is now (`now`, its bytes
// included), as a plan over those bytes would make it, its `before` that observation; or a
// refusal naming the path and how to get out.
using ChangeRemaker = std::function<Result<ForwardChange>(const ForwardChange& recorded, const TargetObservation& now)>;

// Both none, or the file has the content's digest, length and mode.
bool file_matches_content(const std::optional<Stamp>& file, const std::optional<ChangeContent>& content);

// "{path} is not a regular file, and forward configuration changes only a regular file
// there; move it aside, then run the same request again" (recovery_required).
ProviderError not_a_regular_file_error(const std::string& shown);

}  // namespace vss::core::forward
