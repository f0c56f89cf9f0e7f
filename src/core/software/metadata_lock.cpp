#include "core/software/metadata_lock.hpp"

#include "core/fs/directories.hpp"
#include "core/fs/path.hpp"
#include "core/records/held_directory.hpp"
#include "core/records/software_store.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_holder.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

const std::string METADATA_DIR(records::SOFTWARE_METADATA_DIR_NAME);

struct OpenedMetadata {
    sys::UniqueFd prefix;
    sys::UniqueFd metadata;
    Identity metadata_identity;
};

// Opens the prefix path again and its metadata directory beneath it, which must still be
// the directories first opened.
Result<OpenedMetadata> reopen_metadata(const std::string& prefix_path, const Identity& prefix_identity,
                                       const Identity& metadata_identity) {
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY(Identity found_prefix, read_fd_identity(prefix.get()));
    if (found_prefix != prefix_identity) return software_inconsistency_into();
    auto metadata = open_subdirectory(prefix.get(), METADATA_DIR);
    if (!metadata) return open_failed(step_on("cannot open", prefix.get(), METADATA_DIR), metadata.error());
    VSS_TRY(Identity found_metadata, read_fd_identity(metadata->get()));
    if (found_metadata != metadata_identity) return software_inconsistency_into();
    return OpenedMetadata{std::move(prefix), std::move(*metadata), found_metadata};
}

// Whether the metadata directory open at `metadata_fd` holds a records store but no records
// lock (removed as its refusal tells, when another file shared it).
Result<bool> lacks_records_lock(int metadata_fd) {
    const std::string lock(records::RECORDS_LOCK_NAME);
    auto found = sys::fstatat(metadata_fd, lock, AT_SYMLINK_NOFOLLOW);
    if (found) return false;
    if (!found.error().not_found()) {
        return step_failed(step_on("cannot read the status of", metadata_fd, lock), found.error());
    }
    const std::string store_name(records::RECORDS_DATABASE_NAME);
    auto store = sys::fstatat(metadata_fd, store_name, AT_SYMLINK_NOFOLLOW);
    if (store) return true;
    if (store.error().not_found()) return false;
    return step_failed(step_on("cannot read the status of", metadata_fd, store_name), store.error());
}

// Such a lock is made anew by the run that holds the prefix, since readers of the records
// create nothing: without it the store could never be read again. A store not made yet
// makes its lock itself.
Result<void> make_missing_records_lock(int metadata_fd) {
    VSS_TRY(bool lacking, lacks_records_lock(metadata_fd));
    if (!lacking) return {};
    const std::string lock(records::RECORDS_LOCK_NAME);
    auto made = sys::openat(metadata_fd, lock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!made) return step_failed(step_on("cannot create", metadata_fd, lock), made.error());
    return fsync_directory(metadata_fd);
}

}  // namespace

Result<bool> records_lock_missing(const std::string& prefix_path) {
    // A prefix not made yet, or one that cannot be opened, is the later steps' to answer.
    auto prefix = open_prefix_directory(prefix_path);
    if (!prefix) return false;
    auto metadata = open_subdirectory(prefix->get(), METADATA_DIR);
    if (!metadata) {
        if (metadata.error().not_found()) return false;
        return open_failed(step_on("cannot open", prefix->get(), METADATA_DIR), metadata.error());
    }
    return lacks_records_lock(metadata->get());
}

Result<PrefixMetadataLock> open_software_metadata(const std::string& prefix_path) {
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(prefix_path));
    VSS_TRY(Identity prefix_identity, read_fd_identity(prefix.get()));
    auto made = sys::mkdirat(prefix.get(), METADATA_DIR, 0777);
    bool created = static_cast<bool>(made);
    if (!made && made.error().err != EEXIST) {
        return step_failed(step_on("cannot create", prefix.get(), METADATA_DIR), made.error());
    }
    auto metadata = open_subdirectory(prefix.get(), METADATA_DIR);
    if (!metadata) return open_failed(step_on("cannot open", prefix.get(), METADATA_DIR), metadata.error());
    if (auto handed = hand_over_own_directory(metadata->get(), METADATA_DIR); !handed) {
        return step_failed(step_on("cannot give the owner of the prefix to", prefix.get(), METADATA_DIR),
                           handed.error());
    }
    VSS_TRY(Identity metadata_identity, read_fd_identity(metadata->get()));
    bool lock_file_found = false;
    if (!created) {
        VSS_TRY_VOID(records::check_software_metadata_dir(prefix.get()));
        auto found = records::check_held_identity(metadata->get(), std::string(TARGET_LOCK_FILE_NAME));
        if (!found) return std::unexpected(records::map_software_dir_error(found.error()));
        lock_file_found = found->has_value();
    }

    // From here the lock releases itself on every failure.
    auto acquired = acquire_target_lock(join_path(prefix_path, METADATA_DIR));
    if (!acquired) return std::unexpected(unless_another_run(std::move(acquired).error(), prefix_path));
    TargetLock lock = std::move(*acquired);
    VSS_TRY(OpenedMetadata again, reopen_metadata(prefix_path, prefix_identity, metadata_identity));
    // Taking the lock creates its file when absent; a lock file that was already there is
    // no new name, and nothing relies on the directory's other names through this flush
    // (the records store flushes the directory for each name it makes or removes).
    if (!lock_file_found) VSS_TRY_VOID(fsync_directory(again.metadata.get()));
    if (created) VSS_TRY_VOID(fsync_directory(again.prefix.get()));
    VSS_TRY_VOID(records::check_software_metadata_dir(again.prefix.get()));
    VSS_TRY_VOID(make_missing_records_lock(again.metadata.get()));
    return PrefixMetadataLock{prefix_path, std::move(lock), prefix_identity, metadata_identity};
}

Result<PrefixMetadataLock> carry_metadata_lock(PrefixMetadataLock held, const std::string& prefix_path) {
    VSS_TRY(TargetLock lock, carry_target_lock(std::move(held.lock), join_path(prefix_path, METADATA_DIR)));
    VSS_TRY(OpenedMetadata again, reopen_metadata(prefix_path, held.prefix_identity, held.metadata_identity));
    VSS_TRY_VOID(records::check_software_metadata_dir(again.prefix.get()));
    return PrefixMetadataLock{prefix_path, std::move(lock), held.prefix_identity, held.metadata_identity};
}

Result<void> open_software_prefix(const PrefixMetadataLock& held) {
    VSS_TRY(OpenedMetadata opened, reopen_metadata(held.prefix_path, held.prefix_identity, held.metadata_identity));
    VSS_TRY_VOID(records::check_software_metadata_dir(opened.prefix.get()));
    return verify_held_lock(held.lock);
}

void release_metadata_lock(TargetLock lock) {
    // Dropping the lock unlocks it, withdraws its registry entry and closes it.
    TargetLock released = std::move(lock);
}

}  // namespace vss::core::software
