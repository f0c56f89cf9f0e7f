#include "core/backup/backup_pool.hpp"

#include <algorithm>
#include <charconv>

#include "core/error/system_failure.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/state/slot_name.hpp"
#include "core/state/state_file.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {

constexpr std::string_view SLOT_PREFIX = "slot-";
constexpr std::size_t SLOT_DIGITS = 12;
constexpr std::string_view NO_REASON = "no reason recorded";

std::unexpected<ProviderError> unavailable(std::string_view message, const sys::SysError& err) {
    return std::unexpected(system_failure(ProviderErrorKind::state_unavailable, message, err));
}

// Whether a failed open or status found nothing at the name: no entry, a link (or a loop
// of links) or a non-directory on the way. Any other failure says nothing of what is there.
bool names_no_plain_directory(const sys::SysError& err) {
    return err.absent() || err.err == ELOOP;
}

// A slot entry that is a link leads to another directory's capture, which is never read,
// held or released as one of this pool's.
bool is_link(const std::string& slot_dir) {
    auto st = sys::lstat(slot_dir);
    return st && S_ISLNK(st->st_mode);
}

// The names of the pool's slot entries, in listing order.
Result<std::vector<std::string>> list_slot_names(const std::string& pool_dir) {
    auto dir = sys::open(pool_dir, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        if (dir.error().not_found()) return std::vector<std::string>{};
        return unavailable("cannot list " + pool_dir, dir.error());
    }
    auto names = sys::list_directory(dir->get(), pool_dir);
    if (!names) return unavailable("cannot read an entry of " + pool_dir, names.error());
    std::vector<std::string> slots;
    for (std::string& name : *names) {
        // A slot name is a plain ASCII name, so this also keeps out non-UTF-8 names.
        if (!is_slot_name(name)) continue;
        // Only an entry that is not there (a dangling link, one removed since the listing)
        // is no slot; a status that cannot be read would hide a slot from every later
        // step, and the next slot could be given its name.
        auto st = sys::fstatat(dir->get(), name, 0, join_path(pool_dir, name));
        if (!st && !names_no_plain_directory(st.error())) {
            return unavailable("cannot read an entry of " + pool_dir, st.error());
        }
        if (st && S_ISDIR(st->st_mode)) slots.push_back(std::move(name));
    }
    return slots;
}

std::string slot_name_for(std::uint64_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < SLOT_DIGITS) digits.insert(0, SLOT_DIGITS - digits.size(), '0');
    return std::string(SLOT_PREFIX) + digits;
}

bool has_record_status(const std::string& slot_dir) {
    return sys::stat(join_path(slot_dir, SLOT_RECORD_FILE_NAME)).has_value();
}

// Pruning's test of a hold: HELD, links followed, has the status of a regular file. A
// status that cannot be read says nothing of the hold, so pruning stops rather than remove
// a slot that may be held.
Result<bool> held_for_pruning(const std::string& slot_dir) {
    const std::string marker = join_path(slot_dir, HOLD_MARKER_FILE_NAME);
    auto st = sys::stat(marker);
    if (!st) {
        if (names_no_plain_directory(st.error())) return false;
        return unavailable("cannot prune " + slot_dir, st.error());
    }
    return S_ISREG(st->st_mode);
}

// The hold reason of a slot directory, or none when its HELD does not read as text.
std::optional<std::string> read_hold_reason(const std::string& slot_dir) {
    auto content = read_state_file(join_path(slot_dir, HOLD_MARKER_FILE_NAME));
    if (!content || !json::is_valid_utf8(*content)) return std::nullopt;
    std::string_view reason = json::trim_white_space(*content);
    return std::string(reason.empty() ? NO_REASON : reason);
}

// Opens the directory `name` beneath `dirfd` without following a link and makes it
// writable by its owner, so that its entries can be removed whatever mode it was given.
sys::SysResult<sys::UniqueFd> open_writable_directory(int dirfd, const std::string& name, const std::string& path) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    auto dir = sys::openat(dirfd, name, flags, 0, path);
    if (!dir && dir.error().err == EACCES) {
        // Not even readable: the mode is widened by name, then it is opened again.
        VSS_TRY_VOID(sys::fchmodat(dirfd, name, 0700, path));
        dir = sys::openat(dirfd, name, flags, 0, path);
    }
    if (!dir) return dir;
    VSS_TRY(struct stat st, sys::fstat(dir->get(), path));
    if ((st.st_mode & 0700) != 0700) VSS_TRY_VOID(sys::fchmod(dir->get(), (st.st_mode & 07777) | 0700, path));
    return dir;
}

// Removes every entry below the open directory `dirfd`, depth first, never following a link.
sys::SysResult<void> remove_entries(int dirfd, const std::string& path) {
    VSS_TRY(std::vector<std::string> names, sys::list_directory(dirfd, path));
    for (const std::string& name : names) {
        const std::string entry = join_path(path, name);
        VSS_TRY(struct stat st, sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, entry));
        if (S_ISDIR(st.st_mode)) {
            VSS_TRY(sys::UniqueFd child, open_writable_directory(dirfd, name, entry));
            VSS_TRY_VOID(remove_entries(child.get(), entry));
            VSS_TRY_VOID(sys::unlinkat(dirfd, name, AT_REMOVEDIR, entry));
        } else {
            VSS_TRY_VOID(sys::unlinkat(dirfd, name, 0, entry));
        }
    }
    return {};
}

// Removes the slot `name` of the open pool so that no step leaves a completed slot
// behind: its record first (flushed), then the rest, then the directory itself.
sys::SysResult<void> remove_slot(int pool_fd, const std::string& pool_dir, const std::string& name) {
    const std::string slot_dir = join_path(pool_dir, name);
    VSS_TRY(struct stat st, sys::fstatat(pool_fd, name, AT_SYMLINK_NOFOLLOW, slot_dir));
    if (!S_ISDIR(st.st_mode)) return sys::unlinkat(pool_fd, name, 0, slot_dir);
    VSS_TRY(sys::UniqueFd slot, open_writable_directory(pool_fd, name, slot_dir));
    const std::string record = join_path(slot_dir, SLOT_RECORD_FILE_NAME);
    auto unrecorded = sys::unlinkat(slot.get(), std::string(SLOT_RECORD_FILE_NAME), 0, record);
    if (!unrecorded && !unrecorded.error().not_found()) return unrecorded;
    VSS_TRY_VOID(sys::fsync(slot.get(), slot_dir));
    VSS_TRY_VOID(remove_entries(slot.get(), slot_dir));
    return sys::unlinkat(pool_fd, name, AT_REMOVEDIR, slot_dir);
}

// The final component of a slot directory path.
std::string slot_entry_name(const std::string& slot_dir) { return file_name(slot_dir).value_or(std::string()); }

}  // namespace

std::string backup_pool_path(const std::string& state_dir) { return join_path(state_dir, BACKUP_POOL_DIR_NAME); }

Result<BackupPool> open_backup_pool(const std::string& state_dir) {
    const std::string pool_dir = backup_pool_path(state_dir);
    if (auto made = create_directories_durably(pool_dir); !made) {
        return unavailable("cannot create the backup pool at " + pool_dir, made.error());
    }
    auto dir = sys::open(pool_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) {
        // A link or a file at the pool's name is no pool of this target's.
        if (names_no_plain_directory(dir.error())) {
            return fail(ProviderErrorKind::state_unavailable, "cannot protect local recovery storage",
                        dir.error().text());
        }
        return unavailable("cannot protect local recovery storage at " + pool_dir, dir.error());
    }
    if (auto handed = hand_over_own_directory(dir->get(), pool_dir); !handed) {
        return unavailable("cannot protect local recovery storage at " + pool_dir, handed.error());
    }
    if (auto mode = sys::fchmod(dir->get(), 0700, pool_dir); !mode) {
        return unavailable("cannot protect local recovery storage at " + pool_dir, mode.error());
    }
    return BackupPool{pool_dir, BACKUP_KEEP_COUNT};
}

Result<void> check_backup_pool_location(const std::string& state_dir) {
    auto st = sys::lstat(state_dir);
    if (!st) {
        if (st.error().not_found()) return {};
        return unavailable("cannot read " + state_dir, st.error());
    }
    if (!S_ISDIR(st->st_mode)) {
        return not_a_plain_directory(ProviderErrorKind::invalid_target, state_dir);
    }
    const std::string pool_dir = backup_pool_path(state_dir);
    auto dir = sys::open(pool_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    if (!dir && !dir.error().not_found() && names_no_plain_directory(dir.error())) {
        return fail(ProviderErrorKind::state_unavailable, "cannot protect local recovery storage", dir.error().text());
    }
    return {};
}

Result<std::vector<std::string>> list_pool_directories(const std::string& pool_dir) {
    VSS_TRY(std::vector<std::string> names, list_slot_names(pool_dir));
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(join_path(pool_dir, name));
    return paths;
}

std::uint64_t slot_number(std::string_view name) {
    if (!name.starts_with(SLOT_PREFIX)) return 0;
    std::string_view digits = name.substr(SLOT_PREFIX.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return ec == std::errc() && end == digits.data() + digits.size() ? number : 0;
}

std::strong_ordering compare_slot_names(std::string_view a, std::string_view b) {
    return slot_number(b) <=> slot_number(a);
}

DiscardedSlot discard_captured_slot(const std::string& pool_dir, const std::string& name) {
    auto pool = sys::open(pool_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!pool) return DiscardedSlot{false, false, pool_dir + ": " + pool.error().text()};
    auto removed = remove_slot(pool->get(), pool_dir, name);
    if (removed) {
        (void)sys::fsync(pool->get(), pool_dir);
        return DiscardedSlot{};
    }
    if (removed.error().not_found()) {
        // What is not there any more is taken away; only an entry below it can be missing
        // once the slot was opened, and the slot's own removal failing so says nothing.
        if (!sys::lstat(join_path(pool_dir, name))) return DiscardedSlot{};
    }
    DiscardedSlot left{false, false, removed.error().path + ": " + removed.error().text()};
    const std::string slot_dir = join_path(pool_dir, name);
    // A slot without its record is no backup any restore reads; recovery settles it.
    if (!has_record_status(slot_dir)) {
        left.marked = true;
    } else {
        auto dir = sys::open(slot_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        left.marked = dir && replace_file_durably_at(dir->get(), slot_dir, std::string(DISCARD_MARKER_FILE_NAME), "")
                                 .has_value();
    }
    return left;
}

std::string discarded_slot_note(const DiscardedSlot& discarded, const std::string& pool_dir, const std::string& name) {
    if (discarded.removed) return {};
    std::string note = "; the capture " + name + " made for it could not be taken away (" + discarded.reason + ")";
    if (discarded.marked) {
        return note + ", so it is marked as left by a refused change: no restore lays it back unless it is named";
    }
    return note + " and is left in " + pool_dir + "; it is the newest backup, so name the one to restore with --backup";
}

Result<bool> is_discarded_slot(const std::string& slot_dir) {
    const std::string marker = join_path(slot_dir, DISCARD_MARKER_FILE_NAME);
    auto st = sys::lstat(marker);
    if (st) return true;
    // Only absence says the slot is no refused change's: any other failure would let a
    // default restore lay back what it must not.
    if (st.error().not_found()) return false;
    return unavailable("cannot read " + marker, st.error());
}

Result<std::string> next_slot_name(const std::string& pool_dir) {
    VSS_TRY(std::vector<std::string> names, list_slot_names(pool_dir));
    std::uint64_t highest = 0;
    for (const std::string& name : names) highest = std::max(highest, slot_number(name));
    if (highest >= LAST_SLOT_NUMBER) {
        return fail(ProviderErrorKind::state_unavailable,
                    "the backup pool at " + pool_dir + " holds " + slot_name_for(LAST_SLOT_NUMBER) +
                        ", the last slot name there is; no further capture can be named");
    }
    return slot_name_for(highest + 1);
}

namespace {

// The completed slots, ordered; `damaged` turns a failure of the reader on one slot
// directory into the listing's failure.
template <class Damaged>
Result<std::vector<CompletedSlot>> read_completed_slots(const std::string& pool_dir, const Damaged& damaged) {
    VSS_TRY(std::vector<std::string> directories, list_pool_directories(pool_dir));
    std::vector<CompletedSlot> slots;
    for (std::string& directory : directories) {
        if (is_link(directory)) continue;
        auto record = read_backup_record(directory);
        if (!record) return damaged(directory, std::move(record.error()));
        if (*record) slots.push_back(CompletedSlot{std::move(directory), std::move(**record)});
    }
    std::stable_sort(slots.begin(), slots.end(), [](const CompletedSlot& a, const CompletedSlot& b) {
        return compare_slot_names(a.record.backup_ref, b.record.backup_ref) < 0;
    });
    return slots;
}

}  // namespace

Result<std::vector<CompletedSlot>> list_completed_slots(const std::string& pool_dir) {
    return read_completed_slots(pool_dir,
                                [](const std::string&, ProviderError err) { return std::unexpected(std::move(err)); });
}

Result<std::vector<CompletedSlot>> list_completed_slots_for_change(const std::string& pool_dir) {
    return read_completed_slots(pool_dir, [&](const std::string& slot_dir, ProviderError err) {
        const std::string record = join_path(slot_dir, SLOT_RECORD_FILE_NAME);
        // Most of the reader's messages name the record already.
        std::string what = err.message.find(record) == std::string::npos ? record + ": " + err.message : err.message;
        return fail(ProviderErrorKind::state_unavailable,
                    std::move(what) + "; no change can prune the backups while it stands, so nothing has been "
                                      "changed. Move " + slot_dir + " out of " + pool_dir + " and changes can go on",
                    std::move(err.source));
    });
}

Result<std::vector<std::string>> list_incomplete_slots(const std::string& pool_dir) {
    VSS_TRY(std::vector<std::string> directories, list_pool_directories(pool_dir));
    std::erase_if(directories, has_record_status);
    std::sort(directories.begin(), directories.end());
    return directories;
}

Result<std::vector<HeldSlot>> list_held_slots(const std::string& pool_dir) {
    VSS_TRY(std::vector<CompletedSlot> slots, list_completed_slots(pool_dir));
    return held_slots_among(slots);
}

std::vector<HeldSlot> held_slots_among(const std::vector<CompletedSlot>& completed) {
    std::vector<HeldSlot> held;
    for (const CompletedSlot& slot : completed) {
        if (auto reason = read_hold_reason(slot.directory)) {
            held.push_back(HeldSlot{slot_entry_name(slot.directory), std::move(*reason)});
        }
    }
    return held;
}

Result<std::optional<std::string>> find_hold_reason(const std::string& pool_dir, std::string_view name) {
    VSS_TRY(std::vector<HeldSlot> held, list_held_slots(pool_dir));
    for (HeldSlot& slot : held) {
        if (slot.name == name) return std::optional<std::string>(std::move(slot.reason));
    }
    return std::optional<std::string>();
}

Result<bool> hold_backup_slot(const std::string& pool_dir, const std::string& name, std::string_view reason) {
    const std::string slot_dir = join_path(pool_dir, name);
    const auto not_completed = [&] {
        return fail(ProviderErrorKind::invalid_target, name + " is not a completed slot in this pool");
    };
    if (is_link(slot_dir)) return not_completed();
    VSS_TRY(std::optional<SlotRecord> record, read_backup_record(slot_dir));
    if (!record) return not_completed();
    VSS_TRY(std::optional<std::string> existing, find_hold_reason(pool_dir, name));
    if (existing) return false;
    // The slot directory is opened, never created: a slot pruned since its record was read
    // must not come back as an incomplete slot holding only HELD, which would block planning.
    auto dir = sys::open(slot_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir && !names_no_plain_directory(dir.error())) return unavailable("cannot open " + slot_dir, dir.error());
    if (!dir) return not_completed();
    const std::string record_path = join_path(slot_dir, SLOT_RECORD_FILE_NAME);
    if (auto st = sys::fstatat(dir->get(), std::string(SLOT_RECORD_FILE_NAME), 0, record_path); !st) {
        if (names_no_plain_directory(st.error())) return not_completed();
        return unavailable("cannot read " + record_path, st.error());
    }
    VSS_TRY_VOID(replace_file_durably_at(dir->get(), slot_dir, std::string(HOLD_MARKER_FILE_NAME), reason));
    return true;
}

Result<bool> release_backup_slot(const std::string& pool_dir, const std::string& name) {
    const std::string slot_dir = join_path(pool_dir, name);
    const std::string marker = join_path(slot_dir, HOLD_MARKER_FILE_NAME);
    // A slot entry that is a link, or no directory at all, holds nothing of this pool's.
    auto dir = sys::open(slot_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) {
        if (names_no_plain_directory(dir.error())) return false;
        return unavailable("cannot release " + marker, dir.error());
    }
    if (auto removed = sys::unlinkat(dir->get(), std::string(HOLD_MARKER_FILE_NAME), 0, marker); !removed) {
        if (removed.error().not_found()) return false;
        return unavailable("cannot release " + marker, removed.error());
    }
    (void)sys::fsync(dir->get(), slot_dir);
    return true;
}

Result<std::vector<PrunedSlot>> prune_backup_pool(const BackupPool& pool) {
    VSS_TRY(std::vector<CompletedSlot> slots, list_completed_slots(pool.path));
    std::vector<CompletedSlot> unheld;
    for (CompletedSlot& slot : slots) {
        VSS_TRY(bool held, held_for_pruning(slot.directory));
        if (!held) unheld.push_back(std::move(slot));
    }
    slots = std::move(unheld);
    std::vector<PrunedSlot> pruned;
    if (slots.size() <= pool.keep_count) return pruned;
    auto dir = sys::open(pool.path, O_RDONLY | O_DIRECTORY);
    if (!dir) return unavailable("cannot prune " + slots[pool.keep_count].directory, dir.error());
    for (std::size_t i = pool.keep_count; i < slots.size(); ++i) {
        const std::string& slot_dir = slots[i].directory;
        if (auto removed = remove_slot(dir->get(), pool.path, slot_entry_name(slot_dir)); !removed) {
            return unavailable("cannot prune " + slot_dir, removed.error());
        }
        (void)sys::fsync(dir->get(), pool.path);
        pruned.push_back(PrunedSlot{slot_entry_name(slot_dir), slots[i].record.operation});
    }
    return pruned;
}

namespace {

// Moves the incomplete slots (ascending) into the quarantine; their new paths.
Result<std::vector<std::string>> quarantine_slots(const std::string& pool_dir,
                                                  const std::vector<std::string>& incomplete) {
    std::vector<std::string> kept;
    if (incomplete.empty()) return kept;
    const std::string quarantine = join_path(pool_dir, QUARANTINE_DIR_NAME);
    if (auto made = create_directories(quarantine); !made) {
        return unavailable("cannot create incomplete capture archive " + quarantine, made.error());
    }
    for (const std::string& slot_dir : incomplete) {
        auto name = file_name(slot_dir);
        if (!name) return fail(ProviderErrorKind::integrity_mismatch, "a capture slot has no name");
        std::string destination;
        for (std::uint64_t k = 0;; ++k) {
            destination = join_path(quarantine, *name + "-" + std::to_string(k));
            auto taken = sys::lstat(destination);
            if (!taken && taken.error().not_found()) break;
            if (!taken) return unavailable("cannot quarantine incomplete capture " + slot_dir, taken.error());
        }
        if (auto renamed = sys::rename(slot_dir, destination); !renamed) {
            return unavailable("cannot quarantine incomplete capture " + slot_dir + " as " + destination, renamed.error());
        }
        kept.push_back(std::move(destination));
    }
    return kept;
}

// The bytes of the regular files at `name` beneath `dirfd` (the entry itself, or what lies
// below it where it is a directory), never following a link.
sys::SysResult<std::uint64_t> bytes_at(int dirfd, const std::string& name, const std::string& path) {
    VSS_TRY(struct stat st, sys::fstatat(dirfd, name, AT_SYMLINK_NOFOLLOW, path));
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    VSS_TRY(sys::UniqueFd child, sys::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, path));
    VSS_TRY(std::vector<std::string> names, sys::list_directory(child.get(), path));
    std::uint64_t bytes = 0;
    for (const std::string& entry : names) {
        VSS_TRY(std::uint64_t below, bytes_at(child.get(), entry, join_path(path, entry)));
        bytes += below;
    }
    return bytes;
}

}  // namespace

Result<std::size_t> quarantine_incomplete_captures(const std::string& pool_dir) {
    VSS_TRY(std::vector<std::string> incomplete, list_incomplete_slots(pool_dir));
    VSS_TRY(std::vector<std::string> moved, quarantine_slots(pool_dir, incomplete));
    return moved.size();
}

Result<SettledCaptures> settle_incomplete_captures(const std::string& pool_dir) {
    VSS_TRY(std::vector<std::string> incomplete, list_incomplete_slots(pool_dir));
    SettledCaptures settled;
    if (incomplete.empty()) return settled;
    auto dir = sys::open(pool_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return unavailable("cannot list " + pool_dir, dir.error());
    std::vector<std::string> left;
    for (const std::string& slot_dir : incomplete) {
        if (remove_slot(dir->get(), pool_dir, slot_entry_name(slot_dir))) {
            ++settled.removed;
        } else {
            left.push_back(slot_dir);
        }
    }
    (void)sys::fsync(dir->get(), pool_dir);
    VSS_TRY(settled.kept, quarantine_slots(pool_dir, left));
    return settled;
}

Result<std::vector<KeptCapture>> list_kept_captures(const std::string& pool_dir) {
    const std::string quarantine = join_path(pool_dir, QUARANTINE_DIR_NAME);
    auto dir = sys::open(quarantine, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) {
        if (dir.error().not_found()) return std::vector<KeptCapture>{};
        return unavailable("cannot list " + quarantine, dir.error());
    }
    auto names = sys::list_directory(dir->get(), quarantine);
    if (!names) return unavailable("cannot list " + quarantine, names.error());
    std::sort(names->begin(), names->end());
    std::vector<KeptCapture> kept;
    for (const std::string& name : *names) {
        KeptCapture capture{join_path(quarantine, name), 0};
        auto bytes = bytes_at(dir->get(), name, capture.path);
        if (!bytes) return unavailable("cannot read " + bytes.error().path, bytes.error());
        capture.bytes = *bytes;
        kept.push_back(std::move(capture));
    }
    return kept;
}

}  // namespace vss::core
