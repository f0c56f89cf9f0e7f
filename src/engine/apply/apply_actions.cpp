/*
 * Does the file work of the apply actions on a target. The checks of bundles, setup trees and the
 * instruction file change nothing, so they can run before an action starts. The bundle writers
 * load the paths recorded in the provider state, withdraw them, lay the new files and finish with
 * one batch commit. The instruction edits compare the file with what the plan observed before they
 * write. Failures travel as wire refusals, and the first one ends the work.
 */
#include "engine/apply/apply_actions.hpp"

#include <algorithm>
#include <utility>

#include "core/digest/sha256.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/fs/status_beneath.hpp"
#include "core/fs/regular_file.hpp"
#include "core/fs/write_batch.hpp"
#include "core/json/utf8.hpp"
#include "core/state/durable_relative_path.hpp"
#include "core/state/provider_state.hpp"
#include "engine/forward/managed_writes.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::ProviderErrorKind;
using core::to_wire;
namespace sys = core::sys;

// Returned as std::unexpected, so it fits a WireResult of whatever value type the caller returns.
std::unexpected<core::WireRefusal> unavailable(std::string detail) {
    return core::refuse(ProviderErrorCode::provider_unavailable, std::move(detail));
}

// Goes through a provider error of kind state_unavailable, so the wire code follows from that kind
// and is not chosen here.
core::WireRefusal state_refusal(std::string_view message, const sys::SysError& err) {
    return core::refusal_from_provider_error(core::system_failure(ProviderErrorKind::state_unavailable, message, err));
}

// A path that is a managed name or lies below one.
bool on_managed_surface(std::string_view relative) {
    for (std::string_view name : core::harness_descriptor().managed_names) {
        // The character after the name must be a slash: for a managed name `abc`, `abc` and
        // `abc/x` match and `abcd` does not. The size test comes first so that the index stays in
        // range.
        if (relative == name || (relative.size() > name.size() && relative.starts_with(name) &&
                                 relative[name.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// The instruction file of an edit as it is now, checked against what the plan observed.
core::WireResult<std::string> observed_instruction_file(const std::string& path, const InstructionEdit& edit) {
    // Presence is asked apart from the bytes, because a missing file and an empty one both read as
    // an empty string and have the same digest.
    const bool present = sys::stat(path).has_value();
    auto bytes = reread_instruction_file(path);
    if (!bytes) return std::unexpected(reread_instruction_surface_error(path, bytes.error()));
    // Either difference makes the plan stale, and this is decided before the callers write
    // anything.
    if (present != edit.observed_present || core::sha256_digest_text(*bytes) != edit.observed_digest) {
        return core::refuse(ProviderErrorCode::stale, "the instruction surface changed after the plan; no effect was made");
    }
    return std::move(*bytes);
}

// Checks the directories leading to the file, not the file itself; a path without a parent falls
// back to the target.
core::WireResult<void> check_parent_of(const std::string& target, const std::string& path) {
    return to_wire(core::ensure_no_symlink_in_path(target, core::parent_path(path).value_or(target)));
}

}  // namespace

core::WireRefusal reread_instruction_surface_error(const std::string& path, const sys::SysError& err) {
    return core::WireRefusal::refusal(ProviderErrorCode::provider_unavailable,
                                      "cannot re-read instruction surface " + path + ": " + err.text());
}

core::WireRefusal create_directory_refusal(const std::string& path, const sys::SysError& err) {
    return state_refusal("cannot create " + path, err);
}

core::WireRefusal remove_path_refusal(const std::string& path, const sys::SysError& err) {
    return state_refusal("cannot remove " + path, err);
}

// Refuses at the first recorded path that has become a directory. It only reads, so it belongs
// before the withdrawals, which take the recorded paths away.
core::WireResult<void> refuse_recorded_directories(const std::string& target, const std::vector<std::string>& recorded,
                                                   ApplyAction action) {
    // There is no default label: a kind named in neither group leaves the switch and is checked as
    // well.
    switch (action) {
        case ApplyAction::restore:
        case ApplyAction::remove_leaving_no_bytes:
        case ApplyAction::remove_keeping_final_bytes:
        case ApplyAction::tree_copy:
        case ApplyAction::install_or_replace: break;
        case ApplyAction::backup:
        case ApplyAction::reset:
        case ApplyAction::adopt:
        case ApplyAction::patch_instruction_region:
        case ApplyAction::detach_instruction_region: return {};
    }
    core::StatusBeneath status(target);
    for (const std::string& relative : recorded) {
        const std::string path = core::join_path(target, relative);
        // lstat does not follow the last component, so a link to a directory counts as a link and
        // passes the test below.
        auto st = status.lstat(relative);
        if (!st) {
            // A status that cannot be read might hide such a directory.
            if (st.error().absent()) continue;
            return std::unexpected(state_refusal("cannot read " + path, st.error()));
        }
        if (S_ISDIR(st->st_mode)) {
            return unavailable(path + " is recorded as a file this provider wrote, and is a directory now; refused "
                                      "rather than removing it whole");
        }
    }
    return {};
}

namespace {

// The removals' directories are flushed by `batch`.
core::WireResult<void> withdraw_recorded_paths_into(const std::string& target, std::optional<core::TargetScope> scope,
                                                    core::WriteBatch& batch) {
    // The whole list is loaded before the first withdrawal, so a state that cannot be read leaves
    // the target as it was.
    VSS_TRY(std::vector<std::string> recorded,
            core::load_recorded_written_paths(core::harness_descriptor(), target, scope));
    // A failure here returns before the caller reaches its commit.
    for (const std::string& relative : recorded) VSS_TRY_VOID(withdraw_managed_file(target, relative, true, &batch));
    return {};
}

}  // namespace

core::WireResult<void> withdraw_recorded_paths(const std::string& target, std::optional<core::TargetScope> scope) {
    core::WriteBatch batch;
    VSS_TRY_VOID(withdraw_recorded_paths_into(target, scope, batch));
    // Success is reported only once the batch has committed.
    return to_wire(batch.commit());
}

// Lays each entry's bytes as they stand, without the member handling write_bundle_files gives JSON
// files, and reports no paths.
core::WireResult<void> write_final_bytes(const std::string& target, std::optional<core::TargetScope> scope,
                                         const protocol::BundleFileSet& files) {
    core::WriteBatch batch;
    // Withdrawal must come before the writes: a path both recorded and in `files` would otherwise
    // be removed just after it was laid.
    VSS_TRY_VOID(withdraw_recorded_paths_into(target, scope, batch));
    for (const auto& [relative, entry] : files) {
        // The mode goes onto the staging file, so content and mode land together and no
        // link at the destination is ever followed to set it; a file made anew takes it
        // less the umask.
        VSS_TRY_VOID(to_wire(core::replace_file_durably_beneath(target, core::join_path(target, relative), entry.bytes,
                                                                core::FileMode::wanted(static_cast<mode_t>(entry.mode)),
                                                                &batch)));
    }
    return to_wire(batch.commit());
}

// Takes no target and writes nothing, so a bundle with bad JSON can be refused before any file is
// touched.
core::WireResult<void> check_bundle_json_files(const protocol::BundleFileSet& files) {
    for (const auto& [relative, entry] : files) VSS_TRY_VOID(check_desired_json(relative, entry.bytes));
    return {};
}

// Replaces the recorded files with those of the bundle and returns the paths laid, which are the
// next list to record. With `a.json`, `b.md` and `c.json` recorded and a bundle of `a.json` and
// `b.md`, the first loop withdraws `b.md` and `c.json` whole and treats `a.json` by its members;
// the second then writes `a.json` and `b.md`.
core::WireResult<std::vector<std::string>> write_bundle_files(const std::string& target,
                                                              const protocol::BundleFileSet& files,
                                                              std::optional<core::TargetScope> scope) {
    VSS_TRY(std::vector<std::string> recorded,
            core::load_recorded_written_paths(core::harness_descriptor(), target, scope));
    core::WriteBatch batch;
    for (const std::string& relative : recorded) {
        auto kept = files.find(relative);
        // A JSON file that stays in the bundle is not removed whole; it is compared with its new
        // bytes, and the write below completes it.
        if (kept != files.end() && is_json_path(relative)) {
            VSS_TRY_VOID(withdraw_dropped_members(target, relative, kept->second.bytes));
            continue;
        }
        VSS_TRY_VOID(withdraw_managed_file(target, relative, true, &batch));
    }
    std::vector<std::string> written;
    written.reserve(files.size());
    for (const auto& [relative, entry] : files) {
        VSS_TRY_VOID(write_managed_file(target, relative, entry.bytes, true,
                                        core::FileMode::wanted(static_cast<mode_t>(entry.mode)), &batch));
        written.push_back(relative);
    }
    // The list is returned only after the commit, so a caller never gets paths from a batch that
    // failed.
    VSS_TRY_VOID(to_wire(batch.commit()));
    return written;
}

// Walks the home tree with a stack of its own instead of recursion, then checks the sorted result
// path by path. Each pair on the stack holds a directory to open and its path relative to home,
// which is empty for home itself.
core::WireResult<std::vector<std::string>> collect_setup_tree_files(const std::string& setup_name,
                                                                    const std::string& home) {
    std::vector<std::string> files;
    // Links are never followed: laying the tree copies files and refuses a link, and a
    // refusal then would come after the capture and the journal.
    std::vector<std::pair<std::string, std::string>> stack{{home, ""}};
    while (!stack.empty()) {
        // Moved into locals before the pop, because the emplace_back below may reallocate the
        // stack while these names are still in use.
        auto [directory, prefix] = std::move(stack.back());
        stack.pop_back();
        // Home itself may be reached through a link. Below it O_NOFOLLOW also catches a directory
        // swapped for a link between its listing and this open.
        auto dir = sys::open(directory, O_RDONLY | O_DIRECTORY | (prefix.empty() ? 0 : O_NOFOLLOW));
        if (!dir) return unavailable("cannot list " + directory + ": " + dir.error().text());
        auto entries = sys::list_directory_entries(dir->get(), directory);
        if (!entries) return unavailable("cannot list " + directory + ": " + entries.error().text());
        for (const sys::DirectoryEntry& listed : *entries) {
            const std::string& name = listed.name;
            const std::string path = core::join_path(directory, name);
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            // The lossy form is for the message only, which has to be valid text even though the
            // name is not.
            if (!core::json::is_valid_utf8(name)) {
                return unavailable(core::json::lossy_utf8(path) + " is not representable as a path");
            }
            // The type the listing records, looked up only when it gives none.
            mode_t type = DTTOIF(listed.type);
            // Some file systems record no type in their listings. AT_SYMLINK_NOFOLLOW keeps a link
            // visible as a link for the test that follows.
            if (listed.type == DT_UNKNOWN) {
                auto entry = sys::fstatat(dir->get(), name, AT_SYMLINK_NOFOLLOW, path);
                type = entry ? entry->st_mode & S_IFMT : 0;
            }
            if (S_ISLNK(type)) {
                return core::refuse(ProviderErrorCode::link_not_allowed,
                                    "setup " + setup_name + " holds a symbolic link at " + relative +
                                        "; a setup's files are copied, and no link is followed");
            }
            // Directories are walked but not listed, so an empty one leaves no trace in the
            // result.
            if (S_ISDIR(type)) {
                stack.emplace_back(path, relative);
            } else {
                files.push_back(relative);
            }
        }
    }
    // Listing order depends on the file system; sorting makes the result, and which path is
    // refused first, the same on each run over the same tree.
    std::sort(files.begin(), files.end());
    for (const std::string& relative : files) {
        if (!on_managed_surface(relative)) {
            return core::refuse(ProviderErrorCode::unsupported_native_surface,
                                "setup " + setup_name + " writes " + relative + ", which is outside the surface " +
                                    std::string(core::harness_descriptor().program_name) + " owns");
        }
        // The provider state records every path laid; one it cannot record would be
        // written and then never be withdrawn or put back.
        if (!core::validate_durable_relative_path(relative)) {
            return unavailable("setup " + setup_name + " writes " + relative +
                               ", a name the provider state cannot record");
        }
        // JSON content is checked while collecting, so a malformed file is refused before the tree
        // is laid.
        if (is_json_path(relative)) {
            const std::string path = core::join_path(home, relative);
            auto entry = core::open_entry_at(AT_FDCWD, path, path);
            if (!entry) return unavailable("cannot read " + path + ": " + entry.error().text());
            // An entry that is not a regular file is not read; it gets an EINVAL error, so both
            // kinds of failure share the refusal below. The read is bounded by
            // MAX_MANAGED_JSON_BYTES.
            auto bytes = entry->regular() ? sys::read_to_end(entry->fd.get(), path, MAX_MANAGED_JSON_BYTES)
                                          : sys::SysResult<std::string>(std::unexpected(sys::SysError{"open", path, EINVAL}));
            if (!bytes) return unavailable("cannot read " + path + ": " + bytes.error().text());
            VSS_TRY_VOID(check_desired_json(relative, *bytes));
        }
    }
    return files;
}

core::WireResult<void> check_setup_tree_surface(const std::string& setup_name, const std::string& home) {
    // Runs the full collection and drops the list, so this check cannot disagree with what an
    // install would collect.
    VSS_TRY_VOID(collect_setup_tree_files(setup_name, home));
    return {};
}

// Moves the stamp to `adopted` below the state directory and returns its new path: `/t/x` with
// state directory `/s` ends at `/s/adopted/x`.
core::WireResult<std::string> move_legacy_stamp(const std::string& state_dir, const std::string& stamp) {
    const std::string adopted = core::join_path(state_dir, "adopted");
    auto state = sys::open(state_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!state) return unavailable(adopted + " cannot be created: " + state.error().text());
    // Made and entered through the state directory's descriptor without following a
    // link, so the stamp cannot be moved anywhere but into the program's own directory.
    if (auto made = sys::mkdirat(state->get(), "adopted", 0777, adopted); !made && made.error().err != EEXIST) {
        return unavailable(adopted + " cannot be created: " + made.error().text());
    }
    // Its name is flushed before the stamp moves into it (a directory found already there
    // may be one a run cut short made and never flushed): the records that follow say the
    // stamp is kept there, and a power cut must not take the directory, stamp and all.
    (void)sys::fsync(state->get(), state_dir);
    auto dir = sys::openat(state->get(), "adopted", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, adopted);
    if (!dir) return unavailable(adopted + " cannot be created: " + dir.error().text());
    const std::string name = core::file_name(stamp).value_or(std::string(core::harness_descriptor().legacy_stamp_file_name));
    const std::string moved = core::join_path(adopted, name);
    // A rename replaces a file already standing under that name, and it fails when the two
    // directories are on different file systems.
    if (auto renamed = sys::renameat(AT_FDCWD, stamp, dir->get(), name, moved); !renamed) {
        return unavailable(stamp + " could not be moved to " + moved + ": " + renamed.error().text());
    }
    (void)sys::fsync(dir->get(), adopted);
    // The directory the stamp left is flushed after the one it entered, so its new name is put
    // down before the old one's removal.
    core::sync_directory(core::parent_path(stamp).value_or(state_dir));
    return moved;
}

// A missing file reads as empty text, since a plan may start from no file; other errors, and an
// entry that is not a regular file, are passed on.
sys::SysResult<std::string> reread_instruction_file(const std::string& path) {
    auto entry = core::open_entry_at(AT_FDCWD, path, path);
    if (!entry) {
        if (entry.error().not_found()) return std::string();
        return std::unexpected(std::move(entry).error());
    }
    if (!entry->regular()) return std::unexpected(sys::SysError{"open", path, EINVAL});
    return sys::read_to_end(entry->fd.get(), path, MAX_MANAGED_JSON_BYTES);
}

// The same comparison the two edits make, with the bytes dropped and nothing written.
core::WireResult<void> check_instruction_surface(const std::string& target, const InstructionEdit& edit) {
    VSS_TRY_VOID(observed_instruction_file(core::join_path(target, edit.path), edit));
    return {};
}

core::WireResult<void> patch_instruction_file(const std::string& target, const InstructionEdit& edit) {
    const std::string path = core::join_path(target, edit.path);
    // Compared again at the time of writing, so a change made since an earlier check is refused as
    // stale and not overwritten.
    VSS_TRY_VOID(observed_instruction_file(path, edit));
    // Written even when equal: the patch's result is the planned text, whatever was there.
    return to_wire(core::replace_file_durably_beneath(target, path, edit.text));
}

core::WireResult<void> detach_instruction_file(const std::string& target, const InstructionEdit& edit) {
    const std::string path = core::join_path(target, edit.path);
    VSS_TRY(std::string current, observed_instruction_file(path, edit));
    // Nothing is touched when the text already matches. That includes a missing file with an empty
    // desired text, and an empty file, which stays.
    if (edit.text == current) return {};
    // The removal below is given only the path, not the target, so the directories above it are
    // checked for links here.
    VSS_TRY_VOID(check_parent_of(target, path));
    // An empty desired text means the file goes away: with `A` in the file, a desired `B` replaces
    // it and a desired empty text removes it.
    if (!edit.text.empty()) return to_wire(core::replace_file_durably_beneath(target, path, edit.text));
    if (auto removed = core::remove_file_if_present(path); !removed) {
        return std::unexpected(remove_path_refusal(path, removed.error()));
    }
    return {};
}

}  // namespace vss::engine
