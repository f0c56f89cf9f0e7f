#pragma once
// Where extracted bytes may land: the path rules for an archive entry, and the confined
// creation of plain directories and new regular files beneath an open destination
// directory. Every component is opened with O_NOFOLLOW | O_DIRECTORY from the one before,
// so an existing link or non-directory on the way fails; files are created exclusively,
// so nothing that already exists (of any kind) is written through. Nothing created is
// removed on failure: the caller owns the destination.
//
// The extractors create through an ExtractionDestination: beneath an open directory, or
// nowhere, for the read-only check of an archive before its installation is admitted.
// Both keep the tree the entries make within the limits of the walk that will measure,
// record and remove it (prefix_tree.hpp), so that whatever extraction makes can be; the
// one that writes nothing meets, with the same texts, the refusals creating the entries in
// a fresh, empty directory would meet from the archive alone (an entry where another one
// is, a path through a file).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/archive/verified_artifact_reader.hpp"
#include "core/error/provider_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::archive {

// One directory or file an extractor created, in creation order.
struct ExtractedEntry {
    std::string path;  // as checked, without a trailing "/"
    std::uint64_t size = 0;  // 0 for a directory
    std::uint32_t mode = 0;
    bool is_directory = false;
};

inline constexpr std::string_view NOT_PLAIN_DESTINATION =
    "archive destination is not a plain directory or new regular file";

// The limits of the tree an extraction makes, the walk's (prefix_tree.hpp): directories
// nested at most 64 deep below the destination, at most 65,536 entries (directories that
// paths imply included), relative paths of at most 8,192 bytes, and a receipt's listing of
// them (each entry's path, its content digest's 64 digits for a file, and 128) within
// 16 MiB, counting the destination's own 128. A name longer than 255 bytes, which the
// usual file systems cannot hold, is not a plain name.
inline constexpr std::size_t EXTRACTED_DEPTH_LIMIT = 64;
inline constexpr std::uint64_t EXTRACTED_ENTRY_LIMIT = 65'536;
inline constexpr std::size_t EXTRACTED_PATH_LIMIT = 8'192;
inline constexpr std::uint64_t EXTRACTED_LISTING_LIMIT = 16ULL << 20;
inline constexpr std::uint64_t EXTRACTED_LISTING_OVERHEAD = 128;
inline constexpr std::size_t ARCHIVE_NAME_LIMIT = 255;

// "archive holds more than the 65536 entries this extraction allows" (integrity_mismatch).
std::unexpected<ProviderError> too_many_entries();

// Messages of steps shared by the extractors (each followed by ": " and the cause).
inline constexpr std::string_view FILE_NOT_CREATED = "archive file could not be created";
inline constexpr std::string_view FILE_NOT_FLUSHED = "archive file could not be flushed";
inline constexpr std::string_view DIRECTORY_NOT_CREATED = "archive directory could not be created";
inline constexpr std::string_view DIRECTORY_NOT_FLUSHED = "archive directory could not be flushed";
inline constexpr std::string_view PERMISSIONS_NOT_SET = "archive file permissions could not be set";

// A CRC-32 as "0x" and eight lower-case hexadecimal digits.
std::string crc_text(std::uint32_t crc);

// "{step}: {cause}" with the cause as source; state_unavailable whatever `kind` for a
// cause that is the program's own.
ProviderError step_error(ProviderErrorKind kind, std::string_view step, const IoFailure& cause);
std::unexpected<ProviderError> step_failure(ProviderErrorKind kind, std::string_view step, const IoFailure& cause);

// An owned copy of the path, or the first rule it breaks (integrity_mismatch).
Result<std::string> validate_archive_entry_path(std::string_view path);

// One path component: NOT_PLAIN_DESTINATION for a name no common file system can hold
// the same way (control and reserved characters, a trailing space or full stop, device
// names).
IoResult<void> validate_archive_entry_name(std::string_view name);

// The destination path joined with the entry path must lie beneath the destination,
// component by component ("{joined} is not inside {destination}", integrity_mismatch).
Result<void> check_inside_destination(std::string_view destination, std::string_view entry);

// A new, empty regular file at the relative path, opened for writing, its directories
// created; owner-only (0600) until it is given its mode; nothing is flushed.
IoResult<sys::UniqueFd> check_archive_destination(int destination, std::string_view relative);

// The mode an extracted executable is wanted with (less the umask, as every extracted
// file's).
inline constexpr mode_t EXECUTABLE_MODE = 0755;

// A new file an extraction writes, or the stand-in a destination that writes nothing
// gives, which takes the same calls and keeps nothing.
class ExtractedFile {
public:
    IoResult<void> write(std::string_view bytes);
    // Once its bytes are written: `mode` less the umask, so that no byte is ever in a
    // file others could open while it is owner-only, and nothing is wider than the umask.
    IoResult<void> set_mode(mode_t mode, std::string_view shown);

private:
    friend class ExtractionDestination;
    sys::UniqueFd fd_;  // none for the stand-in
    mode_t creation_mask_ = 0;
};

class ExtractionDestination {
public:
    // Beneath the open directory `fd`, which must be empty and outlive the destination.
    static ExtractionDestination directory(int fd);
    // Nowhere: nothing is created or written.
    static ExtractionDestination nowhere();

    bool writes() const { return fd_ >= 0; }
    // The directory written beneath; -1 for nowhere.
    int fd() const { return fd_; }

    // The directory at the relative path, created where missing (mode 0777 before the
    // umask; nothing flushed): DIRECTORY_NOT_CREATED and the cause (state_unavailable), or a
    // limit (integrity_mismatch).
    Result<void> make_directory(std::string_view relative);
    // A new, empty file at the relative path (check_archive_destination), owner-only until
    // set_mode: FILE_NOT_CREATED and the cause (state_unavailable), or a limit
    // (integrity_mismatch).
    Result<ExtractedFile> create_file(std::string_view relative);

private:
    // The entries the path adds to the tree (path, is a directory), within the limits.
    Result<std::vector<std::pair<std::string, bool>>> admit(std::string_view relative, bool directory) const;
    // The creation as a fresh, empty directory would take it, failing as the system would.
    IoResult<void> simulate(std::string_view relative, bool directory) const;
    void record(const std::vector<std::pair<std::string, bool>>& added);
    // The directory of the first `count` components, created where missing: opened once
    // and kept, so that the files of one directory do not walk to it each.
    IoResult<int> directory_at(const std::vector<std::string_view>& components, std::size_t count);

    // Directories kept open at most; past that, those kept are closed and the count starts
    // again, well inside the descriptors a process may hold.
    static constexpr std::size_t MOST_OPENED_DIRECTORIES = 256;

    int fd_ = -1;
    mode_t creation_mask_ = 0;  // the umask, read once
    std::unordered_map<std::string, bool> made_;  // path -> is a directory
    std::uint64_t listing_ = EXTRACTED_LISTING_OVERHEAD;
    std::unordered_map<std::string, sys::UniqueFd> opened_;  // relative path -> its directory
};

// Writes the whole artifact, from the reader's position, as the new file `file_name`
// beneath the destination with mode 0755 less the umask, then flushes it and the
// destination; gives the bytes written (state_unavailable failures: what the system refused
// as "cannot create {path}", "cannot write", "cannot change the mode of", "cannot flush",
// each followed by ": " and the reason; a failed read of the artifact as "executable could
// not be written: {}"). `while_flushing`,
// when given, runs beside the flushes (run_side_by_side) once the file is whole and has
// its mode: a read-only look at what was written. An exception that ends either side
// fails the write with its text.
Result<std::uint64_t> write_extracted_executable(VerifiedArtifactReader& reader, std::string_view file_name,
                                                 int destination,
                                                 const std::function<void()>& while_flushing = nullptr);

// True when the entries hold a file (not a directory) of exactly that path.
bool has_extracted_file(const std::vector<ExtractedEntry>& entries, std::string_view path);

// Writes all bytes to the file; the cause of a failure as text.
IoResult<void> write_extracted_bytes(int fd, std::string_view bytes);
// Makes a finished extraction durable in phases, since no entry was flushed on its own:
// one flush of the destination's file system (FILE_NOT_FLUSHED), then each directory an
// entry was made in flushed once (DIRECTORY_NOT_FLUSHED); state_unavailable. Entries
// are the extractor's, so their paths have been checked.
Result<void> flush_extracted_tree(int destination, const std::vector<ExtractedEntry>& entries);

}  // namespace vss::core::archive
