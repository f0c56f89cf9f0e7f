#pragma once
// The one walk that measures a software prefix, a version tree in it, or the part of a
// prefix an operation may touch. It visits every entry below an open directory in a fixed
// order (a directory's record, then its entries in byte order of their names, each
// subdirectory's records right after its own record) and feeds one framed record per
// entry into the walk's SHA-256, optionally keeping the entries.
//
// A record is four framed parts: the relative path ("" for the start directory), the kind
// text, the permission bits as 4 bytes big-endian, and the detail (empty for a directory,
// the 32 raw SHA-256 bytes of a file's content, a link's target).
//
// The walk follows no link, never opens a FIFO, socket or device, and refuses what it
// cannot observe exactly: names and link targets that are not UTF-8, other entry types,
// a directory, file or link that changes while it is read, and anything past its limits
// (20 s, depth 64, 65,536 entries, 8,192-byte names, paths and targets, 8 GiB of content,
// 16 MiB of collected entries). Every failure is observation_limit_error, with the system
// error as source when a call failed. Nothing on disk is changed.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/error/provider_error.hpp"
#include "core/software/tree_entry.hpp"

namespace vss::core::software {

inline constexpr std::string_view OBSERVATION_FAILURE_MESSAGE =
    "software prefix is changing, inaccessible or exceeds its observation limits";

inline constexpr std::int64_t OBSERVATION_TIME_LIMIT_NANOS = 20'000'000'000;
inline constexpr std::uint32_t OBSERVATION_DEPTH_LIMIT = 64;
inline constexpr std::uint64_t OBSERVATION_ENTRY_LIMIT = 65'536;
inline constexpr std::size_t OBSERVATION_NAME_LIMIT = 8'192;  // names, relative paths, link targets
inline constexpr std::uint64_t OBSERVATION_FILE_BYTES_LIMIT = 8ULL << 30;
inline constexpr std::size_t OBSERVATION_READ_SIZE = 16'384;
inline constexpr std::uint64_t OBSERVATION_COLLECTION_LIMIT = 16ULL << 20;
inline constexpr std::uint64_t COLLECTED_ENTRY_OVERHEAD = 128;

// The metadata directory of a prefix, left out at the top of a prefix observation.
inline constexpr std::string_view PREFIX_METADATA_DIR_NAME = ".quarn-software";

// The state of one observation. The caller sets it up, feeds its tag into `digest`, and
// finishes the digest after the walk.
struct PrefixWalk {
    std::optional<std::vector<Entry>> entries;  // none: digest only
    std::int64_t start = 0;                     // monotonic nanoseconds, taken before the tag
    std::uint64_t entry_count = 0;
    std::uint64_t file_bytes = 0;
    Sha256 digest;
    std::uint64_t collection_budget = 0;
    std::set<std::string> excluded_paths;  // relative paths skipped wherever they occur
    bool feed_identities = false;          // also feed each recorded directory's device and inode
    bool omit_bin_record = false;          // no record (nor identity) of the top-level "bin", nor
                                           // of what stands there when it is no directory
    // Each directory recorded without its permission bits (as 0). What an operation leaves
    // alone is what the prefix holds, not who may write a directory: a directory made
    // unwritable and then writable again (the mend of a run that failed on it) is the same.
    bool omit_directory_modes = false;
    // Of an operation's scope: what an installation keeps aside before it records anything
    // is no part of what it measures. A top-level entry of this name that is no directory,
    // and at the command's exposure names in "bin" an entry of a shape no stamp records
    // (unstampable_bin_entry), are left out.
    std::optional<std::string> kept_aside_version;
    std::optional<std::string> kept_aside_command;
    // The path the walk starts at, as messages show it (empty: relative paths alone).
    std::string shown_root;
};

// "software prefix is changing, inaccessible or exceeds its observation limits",
// state_unavailable.
ProviderError observation_limit_error(std::optional<std::string> source = std::nullopt);

// An entry whose name is not UTF-8, which no record can hold: unrecordable_name_message
// (core/fs/path.hpp) of its path, state_unavailable.
ProviderError unrecordable_name_error(std::string_view path);

// Visits one directory (the start: relative path "" and depth 0). At depth 0 an entry
// named `top_excluded` is skipped uncounted, and so, when `top_excluded` is not empty (a
// walk of a prefix), are ".quarn-software" and every name a repair kept (kept_paths.hpp).
Result<void> observe_prefix_tree(PrefixWalk& walk, int dirfd, const std::string& relative, std::uint32_t depth,
                                 std::string_view top_excluded);

// Feeds one record and, when collecting, appends its entry.
Result<void> record_tree_entry(PrefixWalk& walk, const std::string& path, EntryKind kind, std::uint32_t mode,
                               std::string_view detail);

// Hashes one regular file beneath `dirfd` and records it.
Result<void> hash_prefix_file(PrefixWalk& walk, int dirfd, const std::string& name, const std::string& relative);

// Device, inode, size, modification time and permission bits all equal.
bool same_observed_metadata(const struct stat& a, const struct stat& b);

}  // namespace vss::core::software
