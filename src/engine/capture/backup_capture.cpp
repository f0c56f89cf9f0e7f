#include "engine/capture/backup_capture.hpp"

#include <functional>

#include "core/backup/backup_pool.hpp"
#include "core/backup/slot_record.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/directories.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/state/slot_name.hpp"
#include "core/sys/sys.hpp"
#include "engine/capture/payload_capture.hpp"
#include "engine/forward/written_fields.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorKind;
using core::to_wire;
namespace sys = core::sys;

struct NewSlot {
    std::string name;
    std::string directory;
    std::string payload;
};

// A fresh slot directory with its empty payload; `failure` is the message of a failure.
// A slot directory made before the payload could not be (no block or inode left for it)
// is taken away again, as any capture that cannot be completed.
core::Result<NewSlot> make_slot(const core::BackupPool& pool, const std::function<std::string(const std::string&)>& failure) {
    VSS_TRY(std::string name, core::next_slot_name(pool.path));
    NewSlot slot{name, core::join_path(pool.path, name), ""};
    slot.payload = core::join_path(slot.directory, core::SLOT_PAYLOAD_DIR_NAME);
    // Only a slot directory this call makes is ever taken away: whatever stood at the name
    // (a file of that name is no slot, so the name was free) stays.
    const bool stood = sys::lstat(slot.directory).has_value();
    if (auto made = core::create_directories_durably(slot.payload); !made) {
        if (!stood) core::discard_captured_slot(pool.path, slot.name);
        return std::unexpected(
            core::system_failure(ProviderErrorKind::state_unavailable, failure(slot.directory), made.error()));
    }
    return slot;
}

core::SlotRecord record_for(const std::string& name, const SlotOrigin& origin, WrittenFields ledger) {
    core::SlotRecord record;
    record.backup_ref = name;
    record.operation = origin.operation;
    record.operation_id = origin.operation_id;
    record.target_identity_digest = origin.target_identity_digest;
    record.setup_id = origin.prior.setup_stable_id;
    record.setup_definition_digest = origin.prior.setup_definition_digest;
    record.previous_written_paths = origin.prior.written_paths;
    record.previous_provider_state = origin.provider_state;
    record.written_fields = std::move(ledger);
    record.created_paths = origin.created_paths;
    return record;
}

// Flushes every directory at and below `path`, deepest first, without following a link.
core::Result<void> flush_directories(int parent, const std::string& name, const std::string& path) {
    auto failed = [](const std::string& where, const sys::SysError& err) {
        return std::unexpected(core::system_failure(ProviderErrorKind::state_unavailable,
                                                    "cannot create native backup payload " + where, err));
    };
    auto dir = sys::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, path);
    if (!dir) return failed(path, dir.error());
    auto names = sys::list_directory(dir->get(), path);
    if (!names) return failed(path, names.error());
    for (const std::string& child : *names) {
        const std::string below = core::join_path(path, child);
        auto st = sys::fstatat(dir->get(), child, AT_SYMLINK_NOFOLLOW, below);
        // A directory whose status cannot be read would go unflushed beneath a record
        // that says it is there.
        if (!st) return failed(below, st.error());
        if (S_ISDIR(st->st_mode)) VSS_TRY_VOID(flush_directories(dir->get(), child, below));
    }
    if (auto s = sys::fsync(dir->get(), path); !s) return failed(path, s.error());
    return {};
}

// Fills a slot made by make_slot; a slot whose filling fails is taken away again, so that a
// failed capture leaves nothing for the recovery gate to stop on: the target has not been
// touched yet.
template <class Fill>
core::WireResult<std::string> filled_slot(const core::BackupPool& pool, const NewSlot& slot, const Fill& fill) {
    core::WireResult<void> filled = fill();
    if (!filled) {
        core::discard_captured_slot(pool.path, slot.name);
        return std::unexpected(std::move(filled).error());
    }
    return slot.name;
}

}  // namespace

std::string users_bytes_hold_reason(std::string_view operation) {
    return "the only copy of bytes of yours that " + std::string(operation) + " replaced or removed";
}

core::WireResult<std::string> capture_backup_slot(const core::BackupPool& pool, const std::string& target,
                                                  const std::vector<std::string>& paths, const SlotOrigin& origin) {
    VSS_TRY(WrittenFields ledger, to_wire(read_written_fields(target)));
    VSS_TRY(NewSlot slot, to_wire(make_slot(pool, [](const std::string& d) { return "cannot create backup slot " + d; })));
    return filled_slot(pool, slot, [&]() -> core::WireResult<void> {
        PayloadCapture capture(target, slot.payload);
        for (const std::string& relative : paths) VSS_TRY_VOID(to_wire(capture.add(relative)));
        VSS_TRY_VOID(to_wire(capture.finish()));
        if (origin.hold_reason) {
            VSS_TRY_VOID(to_wire(core::replace_file_durably(
                core::join_path(slot.directory, core::HOLD_MARKER_FILE_NAME), *origin.hold_reason)));
        }
        VSS_TRY_VOID(
            to_wire(core::write_backup_record(slot.directory, record_for(slot.name, origin, std::move(ledger)))));
        return {};
    });
}

core::WireResult<std::string> create_native_backup_payload(const core::BackupPool& pool, const std::string& target,
                                                           const core::NativeSnapshot& snapshot,
                                                           const SlotOrigin& origin) {
    VSS_TRY(WrittenFields ledger, to_wire(read_written_fields(target)));
    VSS_TRY(NewSlot slot,
            to_wire(make_slot(pool, [](const std::string& d) { return "cannot create native backup payload " + d; })));
    return filled_slot(pool, slot, [&]() -> core::WireResult<void> {
        VSS_TRY_VOID(to_wire(core::restore_native_snapshot(snapshot, target, slot.payload)));
        VSS_TRY_VOID(to_wire(flush_directories(AT_FDCWD, slot.directory, slot.directory)));
        // Held before it is complete, so that no pruning ever sees it unheld.
        VSS_TRY_VOID(to_wire(core::replace_file_durably(core::join_path(slot.directory, core::HOLD_MARKER_FILE_NAME),
                                                         NATIVE_HOLD_REASON)));
        core::SlotRecord record = record_for(slot.name, origin, std::move(ledger));
        record.schema_version = 2;
        record.native_snapshot = snapshot;
        VSS_TRY_VOID(to_wire(core::write_backup_record(slot.directory, std::move(record))));
        return {};
    });
}

core::WireResult<std::pair<std::string, bool>> hold_restore_slot(const core::BackupPool& pool,
                                                                 const std::string& operation_id,
                                                                 const std::string& backup_ref) {
    VSS_TRY_VOID(to_wire(core::validate_slot_name(backup_ref)));
    VSS_TRY(bool newly, to_wire(core::hold_backup_slot(pool.path, backup_ref, "restore operation " + operation_id)));
    return std::pair<std::string, bool>(backup_ref, newly);
}

}  // namespace vss::engine
