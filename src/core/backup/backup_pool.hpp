#pragma once
// The backup pool: one directory per target holding the backup slots side by side.
//
// A slot is an entry of the pool whose name is "slot-" and twelve ASCII digits, that is
// valid UTF-8 and is a directory (links followed); nothing else in the pool (the
// quarantine `incomplete` among it) is ever listed, counted, pruned or quarantined. A slot
// is completed when its record reader finds slot.json, incomplete when slot.json has no
// status, and held while it has a `HELD` file whose content is the hold reason.
//
// Lifecycle: incomplete (a capture made the directory) -> completed (record written;
// pruned once ten newer unheld completed slots exist) <-> held (exempt from pruning).
// An incomplete slot blocks planning until recovery moves it into the quarantine, which
// nothing here ever deletes or reads.
//
// The pool has no lock of its own: captures, pruning and quarantine run under the target
// lock of an apply or a recovery, and so do hold and release, which take it themselves.
// Every failure is a ProviderError naming the path; system errors are kept as its source.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup_layout.hpp"
#include "core/backup/slot_record.hpp"
#include "core/error/provider_error.hpp"

namespace vss::core {

// The largest number a slot name can carry.
inline constexpr std::uint64_t LAST_SLOT_NUMBER = 999'999'999'999;

// Creates <state dir>/backups with any missing parents and gives it mode 0700, also when
// it existed (through a descriptor that does not follow a link). Failures
// (state_unavailable): "cannot create the backup pool at {}", "cannot protect local
// recovery storage".
Result<BackupPool> open_backup_pool(const std::string& state_dir);

// For the commands that read the pool or hold and release without creating it: refuses a
// state directory or pool that exists as anything but a plain directory (a symbolic link
// to one included), as the state directory's creation and open_backup_pool refuse them,
// so that another directory's slots are never read or changed as this target's. A
// missing one passes. Refusals: "{} exists but is not a plain directory" (the state
// directory; invalid_target), "cannot protect local recovery storage" (the pool;
// state_unavailable).
Result<void> check_backup_pool_location(const std::string& state_dir);

// The paths <pool>/<name> of the slots, in the order the directory listing yields them;
// none when the pool does not exist. Failures (state_unavailable): "cannot list {}",
// "cannot read an entry of {}" (the pool path).
Result<std::vector<std::string>> list_pool_directories(const std::string& pool_dir);

// Takes away the slot `name` that a capture of this run made, with everything in it and
// never following a link, when what it holds is of no use: the capture could not be
// completed, or the change it was captured for was refused and the target is as it was.
// Its record goes first (flushed), so that an interruption leaves an incomplete slot for
// recovery, never a completed one. A slot that cannot be removed stays, and is given a
// DISCARDED marker where it still has a record, so that no default restore picks it;
// what happened is returned for the refusal to say.
struct DiscardedSlot {
    bool removed = true;
    bool marked = false;  // not removed, and marked DISCARDED (or left without a record)
    std::string reason;   // why it could not be removed: "{path}: {system error}"
};
DiscardedSlot discard_captured_slot(const std::string& pool_dir, const std::string& name);

// The text a refusal ends with for a capture that could not be taken away, or empty
// when it was: "; the capture {name} made for it could not be taken away ({reason})" and
// either ", so it is marked as left by a refused change: no restore lays it back unless
// it is named" or " and is left in {pool}; it is the newest backup, so name the one to
// restore with --backup".
std::string discarded_slot_note(const DiscardedSlot& discarded, const std::string& pool_dir, const std::string& name);

// Whether the slot directory holds a DISCARDED marker (not following a link); a failure
// other than absence is an error naming the marker.
Result<bool> is_discarded_slot(const std::string& slot_dir);

// The name for the next capture: one above the highest slot number in the pool
// (incomplete slots count, quarantined ones do not), or slot-000000000001. Listing
// failures as above; when slot-999999999999 exists there is no twelve-digit name left,
// and the capture is refused (state_unavailable) rather than given a name the pool could
// not see.
Result<std::string> next_slot_name(const std::string& pool_dir);

// The number of a slot name for ordering: the digits after "slot-", one leading "+"
// allowed; 0 for anything else or a value beyond 64 bits.
std::uint64_t slot_number(std::string_view name);

// The order of completed slots: by slot number, highest first.
std::strong_ordering compare_slot_names(std::string_view a, std::string_view b);

struct CompletedSlot {
    std::string directory;  // the slot directory the record was read from
    SlotRecord record;
};

// Every slot holding a slot.json with its record, ordered by the record's backup_ref
// (compare_slot_names, stable). A slot entry that is itself a symbolic link is not read:
// what it leads to is no capture of this pool's. The first failure of the record reader fails the whole
// listing unchanged. The record's backup_ref is not compared with the directory name.
Result<std::vector<CompletedSlot>> list_completed_slots(const std::string& pool_dir);

// The same listing for a change, which prunes the pool after its capture and so needs
// every record of it: a record the reader refuses refuses the change before it writes
// anything, naming the record and the way out: "{the reader's message, beginning with
// the record's path where it does not name it}; no change can prune the backups while it
// stands, so nothing has been changed. Move {slot} out of {pool} and changes can go on"
// (state_unavailable, the reader's source kept). Failures of the pool's own listing come
// back unchanged.
Result<std::vector<CompletedSlot>> list_completed_slots_for_change(const std::string& pool_dir);

// The slot directories whose slot.json has no status, ascending.
Result<std::vector<std::string>> list_incomplete_slots(const std::string& pool_dir);

struct HeldSlot {
    std::string name;    // the slot directory's name
    std::string reason;  // trimmed; "no reason recorded" when nothing is left

    friend bool operator==(const HeldSlot&, const HeldSlot&) = default;
};

// The completed slots whose HELD reads whole as UTF-8 text (read as the provider's small
// record files are: links followed, never a blocking open, a regular file of bounded
// size), in completed order. A HELD that cannot be read so does not hold its slot.
Result<std::vector<HeldSlot>> list_held_slots(const std::string& pool_dir);
// The same among slots already listed, without reading their records again.
std::vector<HeldSlot> held_slots_among(const std::vector<CompletedSlot>& completed);

// The reason of the held slot of that name (compared byte for byte), or none.
Result<std::optional<std::string>> find_hold_reason(const std::string& pool_dir, std::string_view name);

// Holds the completed slot <pool>/<name> with `reason` as the whole content of its HELD
// (durable replacement): true when this call placed the hold, false when the slot was
// held already (its reason is kept). A slot entry that is a link is no completed slot. Record reader failures come back unchanged; a slot
// without slot.json is refused with "{} is not a completed slot in this pool"
// (invalid_target).
Result<bool> hold_backup_slot(const std::string& pool_dir, const std::string& name, std::string_view reason);

// Removes <pool>/<name>/HELD, through the slot directory opened without following a link,
// and flushes the slot directory: true when a hold was removed, false when there was none
// (an unknown slot, or a slot entry that is a link, included). "cannot release {}" (the HELD
// path; state_unavailable) for any other failure.
Result<bool> release_backup_slot(const std::string& pool_dir, const std::string& name);

// A slot pruning removed: its name and the operation it was captured before.
struct PrunedSlot {
    std::string name;
    std::string operation;

    friend bool operator==(const PrunedSlot&, const PrunedSlot&) = default;
};

// Keeps the pool's newest keep_count unheld completed slots and removes the older ones,
// newest first, returning those it removed in that order. A slot is held here while its
// HELD has the status of a regular file (links followed); held slots are neither removed
// nor counted. Incomplete slots and the quarantine are never touched. A change prunes once
// it has succeeded, so that a change refused after its capture, whose slot is taken away
// again, costs the pool nothing.
//
// Each removal is ordered so that an interruption never leaves something that reads as
// a completed slot: the slot's slot.json goes first and that is flushed, then the rest
// below it, its directories made writable first (a native payload may hold read-only
// ones), never following a link; a slot entry that is itself a link is unlinked. A slot
// interrupted mid-way is incomplete, and recovery quarantines it. The pool is flushed
// after each removal. The first failure stops pruning with "cannot prune {}" (the slot's
// path; state_unavailable); slots removed before it stay removed.
Result<std::vector<PrunedSlot>> prune_backup_pool(const BackupPool& pool);

// Moves every incomplete slot, ascending, to <pool>/incomplete/<name>-<k> with the
// smallest k whose name is free, creating the quarantine first (only when there is
// something to move). Nothing is ever deleted. Returns the number moved. Failures:
// "cannot create incomplete capture archive", "cannot quarantine incomplete capture"
// (state_unavailable; slots moved before it stay moved), "a capture slot has no name"
// (integrity_mismatch).
Result<std::size_t> quarantine_incomplete_captures(const std::string& pool_dir);

// What recovery did with the incomplete slots of a pool whose change never began.
struct SettledCaptures {
    std::size_t removed = 0;         // taken away
    std::vector<std::string> kept;   // the quarantine paths of those that could not be
};

// Run by recovery when no journal is published, so no change began after these captures:
// the target was not changed, and a copy holds nothing it lacks. Takes away every
// incomplete slot, ascending, as pruning removes a slot; one whose removal fails is moved
// into the quarantine instead (as quarantine_incomplete_captures moves it), where `backups`
// lists it. Failures are those of the listing and of quarantine_incomplete_captures.
Result<SettledCaptures> settle_incomplete_captures(const std::string& pool_dir);

// A capture kept in the quarantine: its path and the bytes of the files below it.
struct KeptCapture {
    std::string path;
    std::uint64_t bytes = 0;
};

// The entries of <pool>/incomplete, by name, each with the size of the regular files below
// it (never following a link); none when there is no quarantine. Failures
// (state_unavailable): "cannot list {}", "cannot read {}" (the path that failed).
Result<std::vector<KeptCapture>> list_kept_captures(const std::string& pool_dir);

}  // namespace vss::core
