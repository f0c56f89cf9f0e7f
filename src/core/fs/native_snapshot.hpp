#pragma once
// A native snapshot: the harness's own files below a set of roots in a directory, every
// regular file with its content digest and permission bits, every directory with its
// permission bits. Symbolic links and special files are refused throughout.
//
// Roots and excluded paths are relative paths kept in durable records; a path b "lies
// below" a when a followed by "/" is a prefix of b. A member is a root or lies below
// one, is never equal to or below an excluded path, and is never a directory that has
// an excluded path below it (such a directory is walked through but not recorded).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"

namespace vss::core {

inline constexpr std::string_view NATIVE_SNAPSHOT_TAG = "quarn.native-snapshot.v1";

// Which directory member paths are relative to; carried, never interpreted here.
enum class SnapshotBaseRoot : std::uint8_t { target, parent };

// "target" or "parent".
std::string_view snapshot_base_root_name(SnapshotBaseRoot base_root);

struct NativeSnapshot {
    struct Member {
        std::optional<std::string> digest;  // none for a directory
        std::uint32_t permissions = 0;      // mode & 0o7777
        friend bool operator==(const Member&, const Member&) = default;
    };

    SnapshotBaseRoot base_root = SnapshotBaseRoot::target;
    std::vector<std::string> roots;     // sorted by bytes, unique, none below another or excluded
    std::vector<std::string> excluded;  // sorted by bytes, unique
    std::map<std::string, Member> entries;  // by the bytes of the path

    friend bool operator==(const NativeSnapshot&, const NativeSnapshot&) = default;
};

// Captures the members below `base`. Roots and excluded paths are checked
// (validate_durable_relative_path) and normalised first; an absent root contributes
// nothing. Failures: "invalid relative path in a durable record: {}", "native snapshot
// refuses symbolic links" (a root that is or lies below a link), "native snapshot
// refuses unsupported entry {}" (a link, pipe, socket or device inside a root), "native
// snapshot member name is not UTF-8" (integrity_mismatch); "cannot access native
// snapshot member {}" (state_unavailable); the file digest's "cannot open {}" and
// "cannot read {}". base_root is "target".
Result<NativeSnapshot> capture_native_snapshot(const std::string& base, const std::vector<std::string>& roots,
                                               const std::vector<std::string>& excluded);

// {"base_root": "parent" (only then), "roots": [...], "excluded": [...], "entries":
// {path: {"digest": text or null, "permissions": n}}}.
json::Value native_snapshot_to_json(const NativeSnapshot& snapshot);

// The tagged digest of the JSON form; "cannot encode native snapshot" when it has none.
Result<std::string> native_snapshot_digest(const NativeSnapshot& snapshot);

// Captures `directory` with the snapshot's roots and excluded paths and requires the
// same lists and members: otherwise "native snapshot inventory does not match"
// (integrity_mismatch). Nothing outside the roots or inside excluded paths is looked at.
Result<void> verify_native_snapshot(const NativeSnapshot& snapshot, const std::string& directory);

// Writes every member from `payload` back into `target` (other content under the roots
// stays): the payload is verified first, directories are created, files written with
// their permission bits without writing through a link, all in one WriteBatch that is
// committed (durable) before each directory's permissions are set (deepest first); then
// payload and target are verified again.
Result<void> restore_native_snapshot(const NativeSnapshot& snapshot, const std::string& payload,
                                     const std::string& target);

// Makes the target's members exactly the snapshot's: the payload is verified, every
// member the target holds now is removed (deepest first, each directory flushed) but those
// the snapshot holds as the same kind at the same path, which are rewritten in place and
// so keep their owner and attributes, then restore_native_snapshot. Content outside the
// roots or inside excluded paths is never touched. Both restore and apply can be run again from the start after a failure.
Result<void> apply_native_snapshot(const NativeSnapshot& snapshot, const std::string& payload,
                                   const std::string& target);

// Sets all twelve mode bits of `path`. A link is refused: "{} is a symbolic link and is
// not chmodded" (integrity_mismatch); other failures "cannot access native snapshot
// member {}" (state_unavailable).
Result<void> restore_member_permissions(const std::string& path, std::uint32_t permissions);

}  // namespace vss::core
