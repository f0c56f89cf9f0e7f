/*
 * Records what a change left behind and later tells how the target has drifted from it. The record
 * has two halves: full entries at the written paths, and bare names of the other files below the
 * owned directories. Recording walks the disk for the names and takes the entries from a
 * measurement already made. Comparing reads no disk: the caller hands over the record, a present
 * measurement and the present names, and the two halves are compared by different rules before
 * being merged into one sorted list.
 */
#include "engine/state/applied_record.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/path.hpp"

namespace vss::engine {

namespace {

using core::to_wire;

// The entries at exactly the given paths, by path.
std::map<std::string, const core::TreeEntry*, std::less<>> entries_at(const std::vector<core::TreeEntry>& entries,
                                                                     const std::set<std::string, std::less<>>& paths) {
    // The map points into `entries` and copies nothing, so that vector must outlive the map and
    // stay unmodified while it is used.
    std::map<std::string, const core::TreeEntry*, std::less<>> at;
    for (const core::TreeEntry& entry : entries) {
        if (paths.contains(entry.path)) at.emplace(entry.path, &entry);
    }
    return at;
}

}  // namespace

core::WireResult<std::vector<std::string>> files_beside(const core::CanonicalTarget& target,
                                                        const std::vector<std::string>& written) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    const std::vector<std::string> owned(d.managed_names.begin(), d.managed_names.end());
    // The provider's own files are left out of the walk, so that only the user's are read.
    std::vector<std::string> excluded = measured_target_exclusions();
    // A written path is itself not a neighbour, so the caller must pass the full list: a path
    // missing from it would be reported as a file beside the provider's.
    excluded.insert(excluded.end(), written.begin(), written.end());
    VSS_TRY(core::ObservedTree observed, to_wire(core::observe_target(target, owned, excluded)));
    // An owned name that is a file is no directory to be beside, and a file standing where a
    // directory of a written path was is that directory's absence (diff names the file as
    // in the way), not a file beside the provider's.
    std::set<std::string, std::less<>> not_beside(owned.begin(), owned.end());
    for (const std::string& path : written) {
        // Climbs from each written path to the top: "a/b/c.txt" adds "a/b" and then "a", and the
        // climb ends when no parent, an empty one or "." comes back.
        for (auto parent = core::parent_path(path); parent && !parent->empty() && *parent != ".";
             parent = core::parent_path(*parent)) {
            not_beside.insert(*parent);
        }
    }
    std::vector<std::string> beside;
    for (core::TreeEntry& entry : observed.entries) {
        // Only directories are dropped by kind, so links and special files stay in. The path can
        // be moved out because the observation is local and `not_beside` holds its own copies.
        if (entry.kind != "dir" && !not_beside.contains(entry.path)) beside.push_back(std::move(entry.path));
    }
    return beside;
}

core::WireResult<void> record_applied_files(const core::CanonicalTarget& target, const TargetMeasurement& measured,
                                            const std::optional<std::string>& kept_identity) {
    core::AppliedFiles files;
    files.entries = measured.observed.entries;
    // The walk comes before the write, so a target that cannot be observed leaves no half-filled
    // record behind.
    VSS_TRY(files.neighbours, files_beside(target, measured.roots));
    return to_wire(core::write_applied_files(target.path, target.state_dir_name, files, kept_identity));
}

core::WireResult<std::optional<core::AppliedFiles>> applied_files_of(const core::CanonicalTarget& target,
                                                                     const std::string& identity) {
    return to_wire(core::read_applied_files(target.path, target.state_dir_name, identity));
}

std::vector<FileDifference> differences_from_applied(const core::AppliedFiles& applied,
                                                     const std::vector<std::string>& written,
                                                     const core::ObservedTree& now,
                                                     const std::vector<std::string>& beside_now) {
    using Kind = FileDifference::Kind;
    // The set drops repeated paths, so a path listed twice in `written` yields one difference at
    // most.
    const std::set<std::string, std::less<>> paths(written.begin(), written.end());
    const auto then_at = entries_at(applied.entries, paths);
    const auto now_at = entries_at(now.entries, paths);
    std::vector<FileDifference> differences;
    for (const std::string& path : paths) {
        auto then = then_at.find(path);
        auto present = now_at.find(path);
        if (then != then_at.end() && present != now_at.end()) {
            // The whole entry is compared, not only its content, so anything that TreeEntry's
            // equality covers counts as a change. A path absent both then and now falls through
            // all three branches and is not reported.
            if (!(*then->second == *present->second)) differences.push_back({path, Kind::changed});
        } else if (then != then_at.end()) {
            differences.push_back({path, Kind::deleted});
        } else if (present != now_at.end()) {
            differences.push_back({path, Kind::added});
        }
    }
    // Neighbours are compared by name alone. With a and b recorded and b and c standing now, only
    // c is reported: the loss of a, or new content in b, is no difference here.
    const std::set<std::string, std::less<>> stood(applied.neighbours.begin(), applied.neighbours.end());
    for (const std::string& path : beside_now) {
        if (!stood.contains(path)) differences.push_back({path, Kind::added});
    }
    // The neighbours were appended after the written paths, so the two sorted runs have to be
    // brought into one order.
    std::sort(differences.begin(), differences.end(),
              [](const FileDifference& a, const FileDifference& b) { return a.path < b.path; });
    return differences;
}

}  // namespace vss::engine
