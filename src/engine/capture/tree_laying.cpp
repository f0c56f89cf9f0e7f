#include "engine/capture/tree_laying.hpp"

#include <algorithm>
#include <set>

#include "core/error/system_failure.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/kept_attributes.hpp"
#include "core/fs/path.hpp"
#include "core/fs/status_beneath.hpp"
#include "core/fs/regular_file.hpp"
#include "core/fs/write_batch.hpp"
#include "core/json/utf8.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/file_attributes.hpp"
#include "core/sys/sys.hpp"
#include "engine/capture/payload_capture.hpp"
#include "engine/forward/managed_writes.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorKind;
using core::to_wire;
namespace sys = core::sys;

std::unexpected<core::WireRefusal> unavailable(std::string_view message, const sys::SysError& err) {
    return std::unexpected(
        core::refusal_from_provider_error(core::system_failure(ProviderErrorKind::state_unavailable, message, err)));
}

std::unexpected<core::WireRefusal> refusal(ProviderErrorKind kind, std::string message) {
    return std::unexpected(core::refusal_from_provider_error(core::make_error(kind, std::move(message))));
}

// A source file's bytes: read now (`owned`), or remembered from the digest of the source.
struct SourceFile {
    std::string owned;
    const std::string* remembered = nullptr;
    mode_t mode = 0;
    std::string_view content() const { return remembered != nullptr ? std::string_view(*remembered) : owned; }
};

// The whole content of a regular file of the source, or none when it vanished; nothing
// else is ever opened for reading. The open does not follow a link: one found there is
// refused as the status would have refused it. A file `remembered` holds, whose status
// (not following a link) shows it unchanged since it was read, is not read again; any
// other answer of that status leaves the file to the reading below, which answers it.
core::WireResult<std::optional<SourceFile>> read_source_file(int dir, const std::string& name, const std::string& shown,
                                                             const std::string& relative,
                                                             const core::RememberedFiles* remembered) {
    if (remembered != nullptr) {
        if (auto st = sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW, shown)) {
            if (const std::string* bytes = remembered->recall(relative, *st)) {
                return std::optional<SourceFile>(SourceFile{{}, bytes, static_cast<mode_t>(st->st_mode & 07777)});
            }
        }
    }
    auto entry = core::open_entry_at(dir, name, shown);
    if (!entry && entry.error().not_found()) return std::nullopt;
    if (!entry && entry.error().err == ELOOP) {
        if (auto st = sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW, shown); st && S_ISLNK(st->st_mode)) {
            return refusal(ProviderErrorKind::integrity_mismatch, shown + " is a symbolic link and is not captured");
        }
    }
    if (!entry) return unavailable("cannot read " + shown, entry.error());
    if (!entry->regular()) return unavailable("cannot read " + shown, sys::SysError{"open", shown, EINVAL});
    auto content = core::read_opened_entry(*entry, shown);
    if (!content) return unavailable("cannot read " + shown, content.error());
    return std::optional<SourceFile>(
        SourceFile{std::move(*content), nullptr, static_cast<mode_t>(entry->status.st_mode & 07777)});
}

// A directory's entries in the order they are laid: sorted, staging names of durable
// replacement last, so that laying a file never takes the place of a laid staging name.
std::vector<sys::DirectoryEntry> laying_order(std::vector<sys::DirectoryEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const sys::DirectoryEntry& a, const sys::DirectoryEntry& b) {
        const bool sa = core::is_staging_file_name(a.name);
        const bool sb = core::is_staging_file_name(b.name);
        return sa != sb ? sb : a.name < b.name;
    });
    return entries;
}

class TreeLaying {
public:
    TreeLaying(const std::string& target, const std::string& source, bool key_level, core::WriteBatch& batch,
               const core::RememberedFiles* remembered, EntryInTheWay in_the_way = EntryInTheWay::refused)
        : target_(target),
          source_(source),
          key_level_(key_level),
          batch_(batch),
          remembered_(remembered),
          in_the_way_(in_the_way) {}

    core::WireResult<std::vector<std::string>> run() {
        auto src = sys::open(source_, O_RDONLY | O_DIRECTORY);
        if (!src) return unavailable("cannot list " + source_, src.error());
        auto dst = sys::open(target_, O_RDONLY | O_DIRECTORY);
        if (!dst) return unavailable("cannot list " + target_, dst.error());
        VSS_TRY(std::vector<sys::DirectoryEntry> entries, listing(src->get(), source_));
        for (const sys::DirectoryEntry& listed : entries) {
            const std::string& name = listed.name;
            VSS_TRY(auto st, entry_status(src->get(), listed, core::join_path(source_, name), name));
            if (!st) continue;
            const std::string entry = core::join_path(source_, name);
            if (S_ISDIR(st->st_mode)) {
                VSS_TRY_VOID(lay_directory(src->get(), entry, dst->get(), target_, name, name, st->st_mode));
                continue;
            }
            VSS_TRY(std::optional<SourceFile> read, read_source_file(src->get(), name, entry, name, remembered_));
            if (!read) continue;
            const SourceFile& file = *read;
            if (key_level_) {
                VSS_TRY_VOID(write_managed_file(target_, name, file.content(), true, file_mode(file.mode), &batch_));
            } else {
                // A saved payload goes back exactly as it was, the instruction file's region
                // included: that is what undoing a change of the region needs.
                VSS_TRY_VOID(to_wire(core::replace_file_durably_beneath(target_, core::join_path(target_, name),
                                                                        file.content(), file_mode(file.mode), &batch_)));
            }
            note_written(name);
        }
        VSS_TRY_VOID(to_wire(batch_.commit()));
        std::sort(written_.begin(), written_.end());
        return std::move(written_);
    }

private:
    static core::WireResult<std::vector<sys::DirectoryEntry>> listing(int dir, const std::string& shown) {
        auto entries = sys::list_directory_entries(dir, shown);
        if (!entries) return unavailable("cannot read an entry of " + shown, entries.error());
        return laying_order(std::move(*entries));
    }

    // The status of a source entry, or none when it is not laid (vanished, or runtime). An
    // entry its listing types as a regular file is not looked at here: its status comes
    // with its opening (read_source_file), which refuses a link found there all the same.
    static core::WireResult<std::optional<struct stat>> entry_status(int dir, const sys::DirectoryEntry& listed,
                                                                     const std::string& entry,
                                                                     const std::string& relative) {
        const std::string& name = listed.name;
        if (!core::json::is_valid_utf8(name)) {
            return refusal(ProviderErrorKind::state_unavailable, core::unrecordable_name_message(entry));
        }
        if (is_runtime_path(relative)) return std::nullopt;
        if (listed.type == DT_REG) {
            struct stat regular {};
            regular.st_mode = S_IFREG;
            return regular;
        }
        auto st = sys::fstatat(dir, name, AT_SYMLINK_NOFOLLOW, entry);
        if (!st) {
            if (st.error().not_found()) return std::nullopt;
            return unavailable("cannot read " + entry, st.error());
        }
        if (S_ISLNK(st->st_mode)) {
            return refusal(ProviderErrorKind::integrity_mismatch, entry + " is a symbolic link and is not captured");
        }
        return *st;
    }

    // Opens the target directory `name` inside `parent`, creating it when missing; a link
    // there is refused, and so is another entry unless the lay keeps it (none then). Sets
    // `created` when this call made it, and the parent's new entry is then flushed with the
    // batch.
    core::WireResult<std::optional<sys::UniqueFd>> open_target_directory(int parent, const std::string& parent_path,
                                                                         const std::string& name, bool& created) {
        const std::string path = core::join_path(parent_path, name);
        created = false;
        auto dir = sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, path);
        if (!dir && dir.error().not_found()) {
            auto made = sys::mkdirat(parent, name, 0700, path);
            if (!made) return unavailable("cannot create " + path, made.error());
            created = true;
            VSS_TRY_VOID(to_wire(batch_.note_changed_directory(parent, parent_path)));
            dir = sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, path);
            if (dir) VSS_TRY_VOID(to_wire(batch_.note_new_directory(dir->get(), path)));
        }
        if (dir) return std::optional<sys::UniqueFd>(std::move(*dir));
        auto st = sys::fstatat(parent, name, AT_SYMLINK_NOFOLLOW, path);
        if (st && S_ISLNK(st->st_mode)) {
            return refusal(ProviderErrorKind::integrity_mismatch, path + " is a symbolic link and is not written through");
        }
        if (in_the_way_ == EntryInTheWay::kept && sys::nothing_to_pass_through(parent, name, dir.error())) {
            return std::optional<sys::UniqueFd>();
        }
        return unavailable("cannot create " + path, dir.error());
    }

    core::WireResult<void> lay_directory(int src_parent, const std::string& source, int dst_parent,
                                         const std::string& dst_parent_path, const std::string& name,
                                         const std::string& relative, mode_t source_mode) {
        auto src = sys::openat(src_parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, source);
        if (!src) return unavailable("cannot list " + source, src.error());
        bool created = false;
        VSS_TRY(std::optional<sys::UniqueFd> opened, open_target_directory(dst_parent, dst_parent_path, name, created));
        if (!opened) return {};
        sys::UniqueFd dst = std::move(*opened);
        const std::string destination = core::join_path(dst_parent_path, name);
        VSS_TRY(std::vector<sys::DirectoryEntry> entries, listing(src->get(), source));
        core::WriteBatch::Target into(dst.get(), destination);
        for (const sys::DirectoryEntry& listed : entries) {
            const std::string& child = listed.name;
            const std::string entry = core::join_path(source, child);
            const std::string child_relative = relative + "/" + child;
            VSS_TRY(auto st, entry_status(src->get(), listed, entry, child_relative));
            if (!st) continue;
            if (S_ISDIR(st->st_mode)) {
                VSS_TRY_VOID(lay_directory(src->get(), entry, dst.get(), destination, child, child_relative, st->st_mode));
                continue;
            }
            VSS_TRY(std::optional<SourceFile> file,
                    read_source_file(src->get(), child, entry, child_relative, remembered_));
            if (!file) continue;
            VSS_TRY_VOID(to_wire(batch_.stage(into, child, file->content(), file_mode(file->mode))));
            note_written(child_relative);
        }
        if (created) {
            // A directory that is not to be written into any more by its owner takes its mode
            // only once what was staged in it has been renamed into place.
            const mode_t mode = directory_mode(source_mode);
            if ((mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR)) VSS_TRY_VOID(to_wire(batch_.commit()));
            if (auto m = sys::fchmod(dst.get(), mode, destination); !m) {
                return unavailable("cannot create " + destination, m.error());
            }
            VSS_TRY_VOID(to_wire(batch_.note_changed_directory(dst.get(), destination)));
        }
        return {};
    }

    // A setup laid (key-level) gives what it makes anew its modes less the umask; a saved
    // payload goes back with exactly the modes it was saved with.
    core::FileMode file_mode(mode_t source) const {
        return key_level_ ? core::FileMode::wanted(source) : core::FileMode::exactly(source);
    }
    mode_t directory_mode(mode_t source) {
        if (!key_level_) return source & 07777;
        if (!creation_mask_) creation_mask_ = sys::file_creation_mask();
        return core::new_file_mode(source, *creation_mask_);
    }

    void note_written(const std::string& relative) {
        if (auto name = core::file_name(relative); name && core::is_staging_file_name(*name)) return;
        written_.push_back(relative);
    }

    const std::string& target_;
    const std::string& source_;
    bool key_level_;
    std::vector<std::string> written_;
    // Every file of the lay is staged here and made durable at the end, together.
    core::WriteBatch& batch_;
    const core::RememberedFiles* remembered_;
    EntryInTheWay in_the_way_;
    std::optional<mode_t> creation_mask_;
};

// The relative paths of the regular files below `source`, links never followed; names
// that are not UTF-8 and what cannot be read are passed over (laying refuses them).
std::set<std::string> regular_files_below(const std::string& source) {
    std::set<std::string> files;
    std::vector<std::pair<std::string, std::string>> stack{{source, ""}};
    while (!stack.empty()) {
        auto [directory, prefix] = std::move(stack.back());
        stack.pop_back();
        auto dir = sys::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!dir) continue;
        auto entries = sys::list_directory_entries(dir->get(), directory);
        if (!entries) continue;
        for (const sys::DirectoryEntry& entry : *entries) {
            const std::string& name = entry.name;
            if (!core::json::is_valid_utf8(name)) continue;
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            mode_t type = DTTOIF(entry.type);
            if (entry.type == DT_UNKNOWN) {
                auto st = sys::fstatat(dir->get(), name, AT_SYMLINK_NOFOLLOW, core::join_path(directory, name));
                if (!st) continue;
                type = st->st_mode & S_IFMT;
            }
            if (S_ISDIR(type)) {
                stack.emplace_back(core::join_path(directory, name), relative);
            } else if (S_ISREG(type)) {
                files.insert(relative);
            }
        }
    }
    return files;
}

// Whether the path holds nothing, or something other than a directory (a link is not
// followed). Only an absence (no entry, or a file where a parent directory would be) is
// nothing: a status that cannot be read is the lay's failure, never a reason to skip the
// withdrawal.
core::WireResult<bool> holds_no_directory(core::StatusBeneath& status, const std::string& target,
                                          const std::string& relative) {
    auto st = status.lstat(relative);
    if (!st) {
        if (st.error().absent()) return true;
        return unavailable("cannot read " + core::join_path(target, relative), st.error());
    }
    return !S_ISDIR(st->st_mode);
}

}  // namespace

core::WireResult<std::vector<std::string>> lay_tree_files(const std::string& target, const std::string& source,
                                                          bool key_level) {
    core::WriteBatch batch;
    return TreeLaying(target, source, key_level, batch, nullptr).run();
}

core::WireResult<std::vector<std::string>> lay_tree_onto_target(const std::string& target, const std::string& source,
                                                                std::optional<core::TargetScope> scope,
                                                                bool key_level,
                                                                const core::RememberedFiles* remembered,
                                                                EntryInTheWay in_the_way) {
    VSS_TRY(std::vector<std::string> recorded,
            core::load_recorded_written_paths(core::harness_descriptor(), target, scope));
    // A recorded file the source lays again whole is replaced in one durable step: taking
    // it away first would end the same, at the price of a removal and a flush per file. A
    // key-level JSON file is withdrawn all the same, so members the setup dropped go.
    const std::set<std::string> relaid = regular_files_below(source);
    // The withdrawals' directories are flushed with the lay's.
    core::WriteBatch batch;
    core::StatusBeneath status(target);
    for (const std::string& relative : recorded) {
        if (relaid.contains(relative) && !(key_level && is_json_path(relative))) {
            VSS_TRY(bool replaced_whole, holds_no_directory(status, target, relative));
            if (replaced_whole) continue;
        }
        VSS_TRY_VOID(withdraw_managed_file(target, relative, key_level, &batch));
    }
    return TreeLaying(target, source, key_level, batch, remembered, in_the_way).run();
}

}  // namespace vss::engine
