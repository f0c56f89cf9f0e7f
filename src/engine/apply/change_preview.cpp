/*
 * Compares two path maps, the files standing now and the files a change would leave, to tell what
 * the change does. preview_change takes the second map from laid_files, joins its paths with the
 * recorded ones and observes them in the target. users_files_among then narrows that preview to
 * files whose bytes are not the provider's own. An empty optional means the effect is not told,
 * which differs from an empty list, where no path is touched.
 */
#include "engine/apply/change_preview.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "engine/capture/slot_restore.hpp"
#include "engine/state/target_measurement.hpp"

namespace vss::engine {

namespace {

using core::to_wire;

using EntryMap = std::map<std::string, core::TreeEntry, std::less<>>;

// The entries that are not directories, by path.
EntryMap files_of(std::vector<core::TreeEntry> entries) {
    EntryMap files;
    for (core::TreeEntry& entry : entries) {
        // The path is passed as an lvalue and copied into the key before the entry is moved into
        // the value, so the key is intact.
        if (entry.kind != "dir") files.emplace(entry.path, std::move(entry));
    }
    return files;
}

// A native member as a tree entry: its content digest, and its execute bits as the tree
// digest writes them.
EntryMap snapshot_files(const core::NativeSnapshot& snapshot) {
    EntryMap files;
    for (const auto& [path, member] : snapshot.entries) {
        if (!member.digest) continue;
        // One execute bit of the three is enough: 0755 and 0100 give "file:x", 0644 gives
        // "file:-". The spelling must match the observed entries, or an unchanged file would
        // compare as changed.
        files.emplace(path, core::TreeEntry{path, (member.permissions & 0111) ? "file:x" : "file:-", *member.digest});
    }
    return files;
}

// What the change lays, by path; none where an observation leaves out a file it lays (a
// file at a staging name, which no digest sees), so that what it does is not told.
core::WireResult<std::optional<EntryMap>> laid_files(const PlannedAction& action, const LaidSource& source) {
    // A snapshot wins over a directory. With neither, the map is empty but present, meaning the
    // change lays nothing.
    if (source.snapshot) return std::optional(snapshot_files(*source.snapshot));
    if (!source.directory) return std::optional(EntryMap{});
    std::vector<std::string> files;
    if (action.kind == ApplyAction::tree_copy && action.tree) {
        // A tree copy already carries its file list in the action; a restore has to list the
        // slot's payload.
        files = action.tree->files;
    } else {
        VSS_TRY(files, list_payload_files(*source.directory));
    }
    VSS_TRY(std::vector<core::TreeEntry> entries,
            to_wire(core::observe_tree_entries(*source.directory, files, measured_target_exclusions())));
    EntryMap laid = files_of(std::move(entries));
    // Without this check a file left out of the observation would look as if the change removed
    // it.
    for (const std::string& file : files) {
        if (!laid.contains(file)) return std::optional<EntryMap>();
    }
    return std::optional(std::move(laid));
}

}  // namespace

core::WireResult<std::optional<std::vector<PreviewedPath>>> preview_change(const core::CanonicalTarget& target,
                                                                           const PlannedAction& action,
                                                                           const std::vector<std::string>& recorded,
                                                                           const LaidSource& source) {
    const bool told = action.kind == ApplyAction::remove_leaving_no_bytes || action.kind == ApplyAction::tree_copy ||
                      action.kind == ApplyAction::restore;
    if (!told) return std::optional<std::vector<PreviewedPath>>();
    // A removal leaving no bytes keeps this map empty, so its paths are previewed with no entry
    // after.
    EntryMap after;
    if (action.kind != ApplyAction::remove_leaving_no_bytes) {
        VSS_TRY(std::optional<EntryMap> laid, laid_files(action, source));
        if (!laid) return std::optional<std::vector<PreviewedPath>>();
        after = std::move(*laid);
    }
    // Recorded {a, b} and laid {b, c} give a, b, c: a goes away, b may be replaced, c may be new.
    // The set also sorts the paths and drops repeats, which gives the preview its order.
    std::set<std::string, std::less<>> touched(recorded.begin(), recorded.end());
    for (const auto& [path, entry] : after) touched.insert(path);
    if (source.native_now) {
        for (const auto& [path, entry] : snapshot_files(*source.native_now)) touched.insert(path);
    }
    const std::vector<std::string> roots(touched.begin(), touched.end());
    VSS_TRY(core::ObservedTree observed, to_wire(core::observe_target(target, roots, measured_target_exclusions())));
    std::map<std::string, core::TreeEntry, std::less<>> now;
    for (core::TreeEntry& entry : observed.entries) {
        // Observed entries outside the touched paths are dropped, such as those below a directory
        // standing at one of them.
        if (touched.contains(entry.path)) now.emplace(entry.path, std::move(entry));
    }
    std::vector<PreviewedPath> preview;
    for (const std::string& path : roots) {
        PreviewedPath previewed{path, std::nullopt, std::nullopt};
        if (auto found = now.find(path); found != now.end()) previewed.now = found->second;
        if (auto found = after.find(path); found != after.end()) previewed.after = found->second;
        preview.push_back(std::move(previewed));
    }
    return std::optional<std::vector<PreviewedPath>>(std::move(preview));
}

std::vector<std::string> users_files_among(const std::vector<PreviewedPath>& preview,
                                           const std::vector<std::string>& recorded, bool as_written,
                                           const std::optional<core::AppliedFiles>& applied) {
    const std::set<std::string, std::less<>> written(recorded.begin(), recorded.end());
    EntryMap then;
    if (applied) then = files_of(applied->entries);
    std::vector<std::string> users;
    for (const PreviewedPath& path : preview) {
        // Only bytes that stand and would not stay as they are.
        if (!path.now || path.now->kind == "dir" || path.unchanged()) continue;
        // A path that was not recorded is reported straight away. A recorded one is passed over
        // when the target is as written or its entry equals the one applied holds; if it was
        // "file:-" then and is "file:x" now, it is reported even with the same bytes.
        if (written.contains(path.path)) {
            if (as_written) continue;
            if (applied) {
                auto last = then.find(path.path);
                if (last != then.end() && last->second == *path.now) continue;
            }
        }
        users.push_back(path.path);
    }
    return users;
}

}  // namespace vss::engine
