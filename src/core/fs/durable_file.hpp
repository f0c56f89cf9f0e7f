#pragma once
// Durable replacement of a whole file: a reader, or a crash at any moment, finds either
// the complete old file or the complete new one, and on success the new content and its
// directory entry have been flushed to disk. It costs two flushes per file: for the many
// files of one change, stage them into a WriteBatch (write_batch.hpp) instead, which makes
// them durable together.
//
// Calling sequence of replace_file_durably(destination, content):
//   1. the parent directory and its missing ancestors are created (mode 0777 before the mask);
//   2. the destination is looked at without following a link: what a regular file there
//      keeps (its owner and group, access ACL and user.* attributes, kept_attributes.hpp)
//      is read, and its permission bits (a link at the destination followed) decide the
//      new file's where the caller gives none;
//   3. whatever lies at the staging name ".<name>.staging" beside the destination is
//      removed, and the staging file is created anew, exclusively, owner-only (0600) and
//      without following a link, so that nothing planted there can redirect the write and
//      nobody can open it before it has the final file's owner and permissions;
//   4. it takes the old file's owner and group, the content is written whole, it takes the
//      old file's ACL and attributes and then its final permission bits (FileMode), and it
//      is flushed;
//   5. the staging file is renamed over the destination, which is the only step that
//      changes it, and the directory is flushed (a failure of that flush is ignored).
// Every failure is state_unavailable and leaves the destination untouched; a failure
// before the rename removes the staging file again. Writers of one destination are
// serialised by their callers (the target lock).

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

// How a staged file's permission bits (all twelve) are chosen. A plain mode is `exactly`.
struct FileMode {
    enum class Rule : unsigned char { kept, wanted, exact };
    Rule rule = Rule::kept;
    mode_t bits = 0;

    FileMode() = default;
    // A mode given as it is, or none (kept).
    FileMode(mode_t exact) : rule(Rule::exact), bits(exact) {}
    FileMode(std::optional<mode_t> exact) : rule(exact ? Rule::exact : Rule::kept), bits(exact.value_or(0)) {}

    // The destination's own bits when a file is there (a link followed), else 0666 less
    // the umask.
    static FileMode kept() { return FileMode(); }
    // `wanted` in place of a file that is there; for a file made anew, `wanted` less the
    // umask, so that nothing new is wider than the umask allows.
    static FileMode wanted(mode_t wanted) {
        FileMode mode(wanted);
        mode.rule = Rule::wanted;
        return mode;
    }
    // `bits`, whether or not a file is there: a file laid back as it was.
    static FileMode exactly(mode_t bits) { return FileMode(bits); }
};

// "." + name + ".staging"; where that would be longer than 255 bytes (the most one name may
// take), "." + the first 40 hex digits of the name's SHA-256 + ".staging". The name depends
// on `name` alone, so a later run (recovery) finds what an interrupted one left.
std::string staging_file_name(std::string_view name);

// A name of that form: valid UTF-8, at least 10 bytes, "." first and ".staging" last.
// Tree digests leave such names out.
bool is_staging_file_name(std::string_view name);

// Messages: "{} has no parent directory", "{} has no usable file name" (the destination),
// "cannot create {}" (the parent), "cannot stage {}" (the staging file), "cannot preserve
// the mode of {}" (the destination), "cannot keep the owner and attributes of {}: {}"
// (the destination, the system's reason), "cannot promote {} to {}" (staging,
// destination).
Result<void> replace_file_durably(const std::string& destination, std::string_view content);

// Steps 2 to 5 for the destination `name` directly inside the open directory `dirfd`;
// `directory` is that directory's path, used in messages only. With `mode`, the staging
// file takes those permission bits instead of the destination's, so that content and mode
// become durable together.
Result<void> replace_file_durably_at(int dirfd, const std::string& directory, const std::string& name,
                                     std::string_view content, FileMode mode = {});

// Steps 2 to 4 without the flush: the staging file of `name` inside `dirfd`, written
// whole and given what it keeps of the destination and its mode, still open. Nothing of
// it is durable yet and the destination is untouched; the caller flushes and renames it
// (a WriteBatch does both for many files at once). A failure removes the staging file
// again. Messages as replace_file_durably_at.
struct StageOptions {
    // Holds the umask once read, so that many files read it once.
    std::optional<mode_t>* creation_mask = nullptr;
    // The directory was made just now by the caller: nothing stands at the name that a new
    // file would take anything of, so it is not looked at.
    bool fresh_directory = false;
};
Result<sys::UniqueFd> stage_file_at(int dirfd, const std::string& directory, const std::string& name,
                                    std::string_view content, FileMode mode, const StageOptions& options = {});

// Flushes a directory to disk; every failure is ignored.
void sync_directory(const std::string& path);

// Removes the entry at `path` (a link itself, never what it points to), then flushes its
// directory. The system error of the removal comes back unchanged, not-found included.
sys::SysResult<void> remove_file_and_sync(const std::string& path);

// As remove_file_and_sync, except that a path with nothing at it is done.
sys::SysResult<void> remove_file_if_present(const std::string& path);

}  // namespace vss::core
