/*
 * Lists the files of a backup payload, lays a backup slot back onto its target, and digests the
 * payload content that such a restore is to bring back. The slot record decides the path taken:
 * with a native snapshot, the snapshot drives the laying and the record's previously written paths
 * are reported and digested; without one, the payload tree itself supplies both. Listing and
 * digesting only read, while laying changes the target and, last of all, stores the recorded
 * written fields.
 */
#include "engine/capture/slot_restore.hpp"

#include <algorithm>
#include <utility>

#include "core/error/system_failure.hpp"
#include "core/fs/path.hpp"
#include "core/fs/tree_observation.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/sys.hpp"
#include "engine/capture/tree_laying.hpp"
#include "engine/forward/written_fields.hpp"
#include "engine/state/target_measurement.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorKind;
using core::to_wire;
namespace sys = core::sys;

// The result carries no value type, so it converts to whichever WireResult the calling function
// returns.
std::unexpected<core::WireRefusal> unavailable(std::string message) {
    return std::unexpected(
        core::refusal_from_provider_error(core::make_error(ProviderErrorKind::state_unavailable, std::move(message))));
}

std::unexpected<core::WireRefusal> unavailable(std::string_view message, const sys::SysError& err) {
    return std::unexpected(
        core::refusal_from_provider_error(core::system_failure(ProviderErrorKind::state_unavailable, message, err)));
}

// Every entry that is not a directory below `directory`, as `relative`/..., links not
// followed.
core::WireResult<void> list_files_below(const std::string& directory, const std::string& relative,
                                        std::vector<std::string>& out) {
    // Each pair holds the path to open and the prefix to report. A stack instead of recursion
    // means deep trees cost no call depth, and the visiting order does not matter because
    // list_payload_files sorts at the end.
    std::vector<std::pair<std::string, std::string>> stack{{directory, relative}};
    while (!stack.empty()) {
        auto [path, prefix] = std::move(stack.back());
        stack.pop_back();
        auto dir = sys::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!dir) return unavailable("cannot list backup payload " + path, dir.error());
        auto names = sys::list_directory(dir->get(), path);
        if (!names) return unavailable("cannot read an entry of backup payload " + path, names.error());
        for (const std::string& name : *names) {
            const std::string child = prefix + "/" + core::json::lossy_utf8(name);
            // Looked up through the open directory, so the entry examined belongs to the directory
            // just listed even if its path is renamed meanwhile.
            auto st = sys::fstatat(dir->get(), name, AT_SYMLINK_NOFOLLOW, core::join_path(path, name));
            if (!st) {
                // An entry gone since the listing is no file of the payload; any other
                // failure would leave a file of it out of what a restore lays back.
                if (st.error().not_found()) continue;
                return unavailable("cannot read an entry of backup payload " + path, st.error());
            }
            if (S_ISDIR(st->st_mode)) {
                stack.emplace_back(core::join_path(path, name), child);
            } else {
                out.push_back(child);
            }
        }
    }
    return {};
}

}  // namespace

core::WireResult<std::vector<std::string>> list_payload_files(const std::string& payload) {
    auto dir = sys::open(payload, O_RDONLY | O_DIRECTORY);
    if (!dir) return unavailable("cannot list backup payload " + payload, dir.error());
    auto names = sys::list_directory(dir->get(), payload);
    if (!names) return unavailable("cannot read an entry of backup payload " + payload, names.error());
    std::vector<std::string> files;
    for (const std::string& name : *names) {
        // One such name fails the whole listing. The check precedes the stat, so it applies even
        // to an entry that has since gone.
        if (!core::json::is_valid_utf8(name)) return unavailable("a backup payload entry has an unrepresentable name");
        auto st = sys::fstatat(dir->get(), name, AT_SYMLINK_NOFOLLOW, core::join_path(payload, name));
        if (!st) {
            if (st.error().not_found()) continue;
            return unavailable("cannot read an entry of backup payload " + payload, st.error());
        }
        if (S_ISDIR(st->st_mode)) {
            // The top-level name becomes the prefix, so payload/skills/x.md is reported as
            // skills/x.md.
            VSS_TRY_VOID(list_files_below(core::join_path(payload, name), name, files));
        } else {
            files.push_back(name);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Returns the written paths. Scope and in_the_way matter only to a record without a native
// snapshot. A failure ends the call at once, and nothing here undoes what an earlier step already
// laid.
core::WireResult<std::vector<std::string>> lay_backup_slot_onto_target(const std::string& target,
                                                                       std::optional<core::TargetScope> scope,
                                                                       const core::SlotRecord& record,
                                                                       const std::string& payload,
                                                                       EntryInTheWay in_the_way) {
    std::vector<std::string> written;
    if (record.native_snapshot) {
        VSS_TRY_VOID(to_wire(core::apply_native_snapshot(*record.native_snapshot, payload, target)));
        // These paths come from the record, not from what the snapshot just laid; a record without
        // them yields an empty list.
        written = record.previous_written_paths.value_or(std::vector<std::string>{});
    } else {
        VSS_TRY(written, lay_tree_onto_target(target, payload, scope, false, nullptr, in_the_way));
    }
    // Stored only after the laying succeeded, so a failed restore does not replace the target's
    // fields with the slot's.
    if (record.written_fields) VSS_TRY_VOID(to_wire(store_written_fields(target, *record.written_fields)));
    return written;
}

// Both branches pass the same exclusions to observe_tree, so the two kinds of record are digested
// under one rule.
core::WireResult<std::string> digest_restore_target(const std::string& payload, const core::SlotRecord& record,
                                                    const std::string& target) {
    if (!record.native_snapshot) {
        VSS_TRY(std::vector<std::string> roots, list_payload_files(payload));
        return to_wire(core::observe_tree(payload, roots, measured_target_exclusions()));
    }
    std::string observed = payload;
    // A snapshot based at the parent keeps the target's own directory as a level inside the
    // payload. For a target /home/u/conf the digest is taken at payload/conf, so that the recorded
    // paths, which are relative to the target, resolve there. A target without a last component
    // cannot name that level and is refused.
    if (record.native_snapshot->base_root == core::SnapshotBaseRoot::parent) {
        auto leaf = core::file_name(target);
        if (!leaf) {
            return core::refuse(core::ProviderErrorCode::unsupported_native_surface,
                                "the native target has no leaf directory");
        }
        observed = core::join_path(payload, *leaf);
    }
    return to_wire(core::observe_tree(observed, record.previous_written_paths.value_or(std::vector<std::string>{}),
                                      measured_target_exclusions()));
}

}  // namespace vss::engine
