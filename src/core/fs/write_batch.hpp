#pragma once
// Durable writes of many files in phases, so that one change costs a few flushes rather
// than two per file. The guarantee a caller needs is the change's, not each file's: an
// apply publishes its journal before the first write and recovery puts the target back
// from the backup slot, so nothing is lost by making the files durable together.
//
// Calling sequence of a WriteBatch:
//   stage(dirfd, directory, name, content, mode)   any number of times
//       the staging file ".<name>.staging" beside the destination is created exclusively
//       without following a link (whatever lay at that name removed first), written whole
//       and given what it keeps of the destination and its mode (durable_file.hpp); it is
//       not flushed and the destination is untouched. Staging one destination again
//       replaces what was staged for it. A destination not staged yet that already is
//       what the rename would give (a regular file of one link on the directory's file
//       system, with the owner and group the new file would have, no extended attribute,
//       the mode given when one is, and exactly that content) is left in place instead:
//       nothing is staged for it, and the flush phase makes it durable with the rest.
//   note_changed_directory(dirfd, directory)       for an entry made or removed there
//   note_new_directory(dirfd, directory)           for a directory the caller has just
//       made, empty: staging into it does not look for a destination already in place
//   commit()
//       1. flush: one syncfs of each file system the staged files lie on;
//       2. rename: every staging file over its destination, in the order staged;
//       3. when a directory changed (renamed into, or noted), one syncfs of each file
//          system again, which makes every changed directory's entries durable at once.
// When commit() returns success every staged content is durable at its destination
// name, with its mode, and every noted directory's entries are durable. Until then
// nothing staged is durable, and a crash leaves staging names that recovery takes away.
//
// Failures (state_unavailable): a failed stage refuses at once and removes its staging
// file ("cannot stage {}", "cannot preserve the mode of {}"); a failed flush of the files
// ("cannot flush {}", the first directory on that file system) removes every staging
// file and leaves every destination as it was; a failed rename ("cannot promote {} to
// {}") leaves the renames before it done and removes the staging files after it; a failed
// flush of the directories ("cannot flush {}", as in phase 1) comes after every rename. After any failure the
// change has failed: the caller's journal stays unfinished and recovery puts the target
// back. A batch destroyed before commit() removes the staging files it made.
//
// The batch holds a duplicate of each directory's descriptor, so the renames and flushes
// act on the very directories the files were staged in, whatever is renamed or linked
// meanwhile. Once it holds MAX_HELD_DIRECTORIES of them, staging into another directory
// commits what was staged so far first. Writers of one destination are serialised by
// their callers (the target lock).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/fs/durable_file.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

// The flush phase of writes made without a flush each: one descriptor per file system
// written to, each flushed once.
class FileSystemFlush {
public:
    // Remembers the file system of `fd`, a directory the writes go into, opened before
    // them: a write-back failure on that file system after it was opened fails flush().
    // `shown` names it in messages. The descriptor is duplicated for the first directory
    // of each file system. Failure: "cannot flush {}" (shown).
    Result<void> note(int fd, const std::string& shown);

    // syncfs of each noted file system, in the order noted; the first failure ("cannot
    // flush {}", the directory noted first for it) ends it.
    Result<void> flush() const;

    void clear() { systems_.clear(); }

private:
    struct System {
        dev_t device;
        sys::UniqueFd fd;
        std::string shown;
    };
    std::vector<System> systems_;
};

class WriteBatch {
public:
    static constexpr std::size_t MAX_HELD_DIRECTORIES = 256;

    WriteBatch() = default;
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    ~WriteBatch();

    // Stages `content` for `name` directly inside the open directory `dirfd`, whose path
    // `directory` is used in messages only. The file's permission bits are chosen by
    // `mode` (FileMode: by default the destination's current ones, a new file 0666 less
    // the mask).
    Result<void> stage(int dirfd, const std::string& directory, const std::string& name, std::string_view content,
                       FileMode mode = {});

    // One directory staged into many times, looked at once rather than at every file. The
    // caller keeps `dirfd` open while it stages through the handle; after a commit the
    // handle finds its directory again by that descriptor.
    class Target {
    public:
        Target(int dirfd, std::string directory) : dirfd_(dirfd), directory_(std::move(directory)) {}

    private:
        friend class WriteBatch;
        int dirfd_;
        std::string directory_;
        std::size_t index_ = 0;
        std::uint64_t generation_ = 0;  // 0: not looked up yet
    };
    // As stage(dirfd, directory, ...) with the handle's directory.
    Result<void> stage(Target& into, const std::string& name, std::string_view content, FileMode mode = {});

    // The entries of `dirfd` changed outside the batch (a directory made or a file removed
    // there); commit() flushes it with the others.
    Result<void> note_changed_directory(int dirfd, const std::string& directory);

    // `dirfd` is a directory the caller has just made: nothing it holds is what a rename
    // would give, so staging into it does not look at the destination first. What stands
    // there all the same is renamed over, as it would be anyway.
    Result<void> note_new_directory(int dirfd, const std::string& directory);

    // The three phases above; afterwards the batch is empty and may be used again.
    Result<void> commit();

    // Files staged and not yet committed (not those left in place).
    std::size_t staged() const { return files_.size(); }

private:
    struct Directory {
        sys::UniqueFd fd;
        std::string path;
        bool changed = false;
        bool fresh = false;
        dev_t device = 0;
        // The owner and group of a file created in it.
        uid_t new_file_owner = 0;
        gid_t new_file_group = 0;
    };
    struct StagedFile {
        std::size_t directory;
        std::string name;
    };

    Result<std::size_t> directory_of(int dirfd, const std::string& path);
    Result<void> stage_in(std::size_t dir, const std::string& name, std::string_view content, FileMode mode);
    bool already_holds(const Directory& dir, const std::string& name, std::string_view content, FileMode mode) const;
    // Removes the staging files from index `from` on; best effort.
    void discard_from(std::size_t from);
    void reset();

    std::vector<Directory> directories_;
    std::map<std::pair<dev_t, ino_t>, std::size_t> directory_index_;
    std::vector<StagedFile> files_;
    std::map<std::pair<std::size_t, std::string>, std::size_t> file_index_;
    FileSystemFlush flush_;
    // Moves on whenever the held directories are let go, so that a Target looks again.
    std::uint64_t generation_ = 1;
    // The umask, read once for the files made anew.
    std::optional<mode_t> creation_mask_;
};

}  // namespace vss::core
