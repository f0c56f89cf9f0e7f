#pragma once
// What a change of the setup will do to the files it replaces or removes, read under the
// target lock before anything is captured: for each such path, what stands there now and
// what the change leaves there. From it a person at the terminal is told which files of
// theirs a change replaced or removed, and a change that would leave every file as it is
// is not made at all.

#include <optional>
#include <string>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/fs/native_snapshot.hpp"
#include "core/fs/tree_observation.hpp"
#include "core/state/applied_files.hpp"
#include "engine/apply/apply_action.hpp"

namespace vss::engine {

struct PreviewedPath {
    std::string path;
    std::optional<core::TreeEntry> now;    // none where nothing stands
    std::optional<core::TreeEntry> after;  // none where the change takes it away

    bool unchanged() const { return now == after; }
};

// The source a change lays, when it lays one: the setup's home tree of a tree copy, the
// payload of the plain slot a restore lays back, or the saved snapshot of a native one,
// with the target's native members now (which such a restore takes away where the
// snapshot has none).
struct LaidSource {
    std::optional<std::string> directory;
    const core::NativeSnapshot* snapshot = nullptr;
    const core::NativeSnapshot* native_now = nullptr;
};

// The files a removal leaving no bytes, a tree copy or a restore replaces or removes: the
// recorded written paths and every file it lays, each with its entry now and after (by
// path). None for every other action, whose result is not told beforehand. A directory
// standing at a path counts as what stands there. Failures: the observations', converted,
// and those of listing a payload.
core::WireResult<std::optional<std::vector<PreviewedPath>>> preview_change(const core::CanonicalTarget& target,
                                                                           const PlannedAction& action,
                                                                           const std::vector<std::string>& recorded,
                                                                           const LaidSource& source);

// Of the previewed paths, those whose bytes the change replaces or removes though they are
// not what the provider last wrote there, sorted: a file it never recorded writing, or a
// recorded one that differs from `applied` (the record of the state in place). Where
// `as_written` (the target still has the identity recorded), every recorded file is as
// written; with neither, every recorded file that changes counts.
std::vector<std::string> users_files_among(const std::vector<PreviewedPath>& preview,
                                           const std::vector<std::string>& recorded, bool as_written,
                                           const std::optional<core::AppliedFiles>& applied);

}  // namespace vss::engine
