#pragma once
// The names of the backup pool: `backups` inside a target's state directory holds one
// directory per slot ("slot-" and twelve digits), each with its captured `payload`, its
// completion record `slot.json` and, while it is held, the hold marker `HELD`.
// Incomplete captures are moved aside into `backups/incomplete`.

#include <cstddef>
#include <string>
#include <string_view>

namespace vss::core {

inline constexpr std::string_view BACKUP_POOL_DIR_NAME = "backups";
inline constexpr std::string_view QUARANTINE_DIR_NAME = "incomplete";
inline constexpr std::string_view SLOT_RECORD_FILE_NAME = "slot.json";
inline constexpr std::string_view SLOT_PAYLOAD_DIR_NAME = "payload";
inline constexpr std::string_view HOLD_MARKER_FILE_NAME = "HELD";
// Put in a slot whose change was refused and which could not be taken away again: no
// restore lays it back unless it is named.
inline constexpr std::string_view DISCARD_MARKER_FILE_NAME = "DISCARDED";

// The number of newest unheld completed slots that pruning leaves in place.
inline constexpr std::size_t BACKUP_KEEP_COUNT = 10;

struct BackupPool {
    std::string path;  // <state directory>/backups
    std::size_t keep_count = BACKUP_KEEP_COUNT;
};

// <state directory>/backups, without creating or looking at anything.
std::string backup_pool_path(const std::string& state_dir);

}  // namespace vss::core
