#include "core/fs/write_batch.hpp"

#include <algorithm>

#include "core/error/system_failure.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/fs/regular_file.hpp"
#include "core/sys/file_attributes.hpp"

namespace vss::core {

namespace {

std::unexpected<ProviderError> unavailable(std::string message, const sys::SysError& err) {
    return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
}

}  // namespace

// What the rename of a staging file would give is checked first from the status, so that
// only a likely match is opened and read: a regular file of one link, owned as the new file
// would be (a root process keeps any owner, any other one gives a file made here), of the
// staged size and mode, without an extended attribute that could grant or label more than
// the mode says, holding exactly the staged bytes. Anything unexpected, a failure
// included, answers no and the file is staged as usual.
bool WriteBatch::already_holds(const Directory& dir, const std::string& name, std::string_view content,
                               FileMode mode) const {
    const std::string shown = join_path(dir.path, name);
    const bool keeps_any_owner = sys::effective_user() == 0;
    auto as_staged = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_dev == dir.device && st.st_nlink == 1 &&
               static_cast<std::size_t>(st.st_size) == content.size() &&
               (keeps_any_owner || (st.st_uid == dir.new_file_owner && st.st_gid == dir.new_file_group)) &&
               (mode.rule == FileMode::Rule::kept || (st.st_mode & 07777) == (mode.bits & 07777));
    };
    auto st = sys::fstatat(dir.fd.get(), name, AT_SYMLINK_NOFOLLOW, shown);
    if (!st || !as_staged(*st)) return false;
    auto entry = open_entry_at(dir.fd.get(), name, shown);
    if (!entry || !as_staged(entry->status)) return false;
    auto attributes = sys::extended_attribute_list_size(entry->fd.get(), shown);
    if (!attributes || *attributes != 0) return false;
    auto bytes = read_opened_entry(*entry, shown, content.size());
    return bytes && *bytes == content;
}

Result<void> FileSystemFlush::note(int fd, const std::string& shown) {
    auto st = sys::fstat(fd, shown);
    if (!st) return unavailable("cannot flush " + shown, st.error());
    for (const System& system : systems_) {
        if (system.device == st->st_dev) return {};
    }
    auto held = sys::dup(fd);
    if (!held) return unavailable("cannot flush " + shown, held.error());
    systems_.push_back(System{st->st_dev, std::move(*held), shown});
    return {};
}

Result<void> FileSystemFlush::flush() const {
    for (const System& system : systems_) {
        if (auto synced = sys::syncfs(system.fd.get(), system.shown); !synced) {
            return unavailable("cannot flush " + system.shown, synced.error());
        }
    }
    return {};
}

WriteBatch::~WriteBatch() { discard_from(0); }

Result<std::size_t> WriteBatch::directory_of(int dirfd, const std::string& path) {
    auto st = sys::fstat(dirfd, path);
    if (!st) return unavailable("cannot stage into " + path, st.error());
    const std::pair<dev_t, ino_t> key{st->st_dev, st->st_ino};
    if (auto found = directory_index_.find(key); found != directory_index_.end()) return found->second;
    if (directories_.size() >= MAX_HELD_DIRECTORIES) VSS_TRY_VOID(commit());
    auto held = sys::dup(dirfd);
    if (!held) return unavailable("cannot stage into " + path, held.error());
    VSS_TRY_VOID(flush_.note(held->get(), path));
    // A file made there takes the hand-over's owner and group when one is in force.
    const std::optional<sys::EntryOwner> handed = sys::new_entry_owner();
    const gid_t group = handed                           ? handed->group
                        : (st->st_mode & S_ISGID) != 0 ? st->st_gid
                                                       : sys::effective_group();
    directories_.push_back(Directory{std::move(*held), path, false, false, st->st_dev,
                                     handed ? handed->user : sys::effective_user(), group});
    directory_index_.emplace(key, directories_.size() - 1);
    return directories_.size() - 1;
}

Result<void> WriteBatch::stage(int dirfd, const std::string& directory, const std::string& name,
                               std::string_view content, FileMode mode) {
    VSS_TRY(std::size_t dir, directory_of(dirfd, directory));
    return stage_in(dir, name, content, mode);
}

Result<void> WriteBatch::stage(Target& into, const std::string& name, std::string_view content, FileMode mode) {
    if (into.generation_ != generation_) {
        VSS_TRY(into.index_, directory_of(into.dirfd_, into.directory_));
        into.generation_ = generation_;
    }
    return stage_in(into.index_, name, content, mode);
}

Result<void> WriteBatch::stage_in(std::size_t dir, const std::string& name, std::string_view content,
                                  FileMode mode) {
    const std::string& directory = directories_[dir].path;
    // Staged into the held descriptor, so that the rename later finds this very file.
    const int held = directories_[dir].fd.get();
    // Renaming a new copy over a file that already is that copy would only free the old
    // one's blocks and write the same bytes again. A destination staged already keeps
    // being staged, so that the last content given wins.
    if (!directories_[dir].fresh && !file_index_.contains(std::pair(dir, name)) &&
        already_holds(directories_[dir], name, content, mode)) {
        return {};
    }
    VSS_TRY(sys::UniqueFd staged,
            stage_file_at(held, directory, name, content, mode, StageOptions{&creation_mask_, directories_[dir].fresh}));
    staged.reset();
    if (file_index_.emplace(std::pair(dir, name), files_.size()).second) files_.push_back(StagedFile{dir, name});
    return {};
}

Result<void> WriteBatch::note_changed_directory(int dirfd, const std::string& directory) {
    VSS_TRY(std::size_t dir, directory_of(dirfd, directory));
    directories_[dir].changed = true;
    return {};
}

Result<void> WriteBatch::note_new_directory(int dirfd, const std::string& directory) {
    VSS_TRY(std::size_t dir, directory_of(dirfd, directory));
    directories_[dir].fresh = true;
    return {};
}

void WriteBatch::discard_from(std::size_t from) {
    for (std::size_t i = from; i < files_.size(); ++i) {
        const Directory& dir = directories_[files_[i].directory];
        const std::string staging = staging_file_name(files_[i].name);
        (void)sys::unlinkat(dir.fd.get(), staging, 0, join_path(dir.path, staging));
    }
    files_.resize(std::min(from, files_.size()));
}

void WriteBatch::reset() {
    ++generation_;
    files_.clear();
    file_index_.clear();
    directories_.clear();
    directory_index_.clear();
    flush_.clear();
}

Result<void> WriteBatch::commit() {
    if (auto flushed = flush_.flush(); !flushed) {
        discard_from(0);
        reset();
        return flushed;
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
        Directory& dir = directories_[files_[i].directory];
        const std::string staging = staging_file_name(files_[i].name);
        const std::string destination = join_path(dir.path, files_[i].name);
        if (auto renamed = sys::renameat(dir.fd.get(), staging, dir.fd.get(), files_[i].name, destination); !renamed) {
            auto failure = unavailable("cannot promote " + join_path(dir.path, staging) + " to " + destination,
                                       renamed.error());
            discard_from(i);
            reset();
            return failure;
        }
        dir.changed = true;
    }
    files_.clear();
    // The changed directories' entries are made durable by one flush of each file system
    // they lie on: it covers every one of them at once, where a flush of each directory
    // would wait for the disk once per directory.
    const bool changed = std::any_of(directories_.begin(), directories_.end(), [](const Directory& d) { return d.changed; });
    if (changed) {
        if (auto flushed = flush_.flush(); !flushed) {
            reset();
            return flushed;
        }
    }
    reset();
    return {};
}

}  // namespace vss::core
