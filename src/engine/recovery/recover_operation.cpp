#include "engine/recovery/recover_operation.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "core/backup/backup_pool.hpp"
#include "core/backup/slot_record.hpp"
#include "core/error/system_failure.hpp"
#include "core/forward/target_observation.hpp"
#include "core/forward/unowned_stage.hpp"
#include "core/fs/confined_path.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/fs/target_lock.hpp"
#include "core/json/utf8.hpp"
#include "core/state/provider_state.hpp"
#include "core/state/recovery_gate.hpp"
#include "core/state/slot_name.hpp"
#include "engine/capture/native_coverage.hpp"
#include "engine/capture/slot_restore.hpp"
#include "engine/state/managed_scope.hpp"
#include "engine/state/target_measurement.hpp"
#include "engine/state/target_state_dir.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::to_wire;
using core::json::Value;
namespace sys = core::sys;

std::unexpected<core::WireRefusal> recovery_required(std::string detail) {
    return core::refuse(ProviderErrorCode::recovery_required, std::move(detail));
}

Value digest_answer(std::string_view phase, const std::optional<std::string>& restored_from,
                    const std::string& digest) {
    Value answer = Value::object();
    answer.insert("state", "verified");
    answer.insert("recovered", true);
    answer.insert("phase", phase);
    if (restored_from) answer.insert("restored_from", *restored_from);
    answer.insert("target_digest", digest);
    answer.insert("target_identity_digest", digest);
    return answer;
}

core::WireResult<bool> stands_at(const std::string& path);

constexpr std::string_view CAPTURES_RETAINED = "incomplete captures were retained in the backup archive";
constexpr std::string_view CAPTURES_REMOVED =
    "incomplete captures of a change that never began were removed, as they held nothing the target lacks";

// What recovery says of the incomplete captures it settled; empty when there were none.
std::string captures_detail(const core::SettledCaptures& settled) {
    std::string detail;
    if (settled.removed > 0) detail = CAPTURES_REMOVED;
    if (!settled.kept.empty()) {
        if (!detail.empty()) detail += "; ";
        detail += std::string(CAPTURES_RETAINED) + " at ";
        for (std::size_t i = 0; i < settled.kept.size(); ++i) detail += (i ? ", " : "") + settled.kept[i];
        detail += ", since they could not be removed; `backups` lists them";
    }
    return detail;
}

Value detail_answer(bool recovered, std::string detail) {
    Value answer = Value::object();
    answer.insert("state", "verified");
    answer.insert("recovered", recovered);
    answer.insert("detail", std::move(detail));
    return answer;
}

// The forward operation the target's forward store holds open, if any (none without a store).
core::WireResult<std::optional<std::string>> open_forward_operation(const TargetStateDir& dir) {
    VSS_TRY(sys::UniqueFd target_fd, to_wire(core::forward::open_directory_path(dir.target.path)));
    VSS_TRY(core::forward::IdentityPair identity, to_wire(core::forward::directory_identity(target_fd.get())));
    return to_wire(core::forward::find_open_forward_operation(dir.state->fd(), identity));
}

// What forward configuration left in the state directory when no operation of its store
// is open: nothing can finish or end it, so it goes when it holds only what the program
// makes there (an entry of anyone else's is named); the target is not touched.
core::WireResult<Value> remove_unowned_forward_stage(const TargetStateDir& dir, bool journal,
                                                    const std::string& captures) {
    VSS_TRY_VOID(to_wire(core::forward::remove_unowned_stage(dir.state->fd(), dir.state_dir, journal)));
    std::string detail = "no forward configuration operation is open, so what one left in the state directory was "
                         "removed; the target was not changed";
    if (!captures.empty()) detail += "; " + captures;
    return detail_answer(true, std::move(detail));
}

// No journal: no change began after the incomplete captures, which go (or, where they
// cannot, into the quarantine). A forward configuration
// transaction of an open operation is left for forward configuration to resolve;
// answering "nothing to resolve" would leave every later plan refused by the gate without
// saying why. One that no open operation owns is removed.
core::WireResult<Value> resolve_without_journal(const TargetStateDir& dir) {
    VSS_TRY(core::SettledCaptures settled, to_wire(core::settle_incomplete_captures(dir.pool.path)));
    const std::string captures = captures_detail(settled);
    const std::string transaction = core::join_path(dir.state_dir, core::TRANSACTION_DIR_NAME);
    VSS_TRY(bool remains, stands_at(transaction));
    if (remains) {
        VSS_TRY(std::optional<std::string> open, open_forward_operation(dir));
        if (!open) return remove_unowned_forward_stage(dir, false, captures);
        std::string detail = "a forward configuration transaction remains at " + transaction +
                             "; recovery does not resolve it: " + std::string(core::FORWARD_WAY_OUT);
        if (!captures.empty()) detail += "; " + captures;
        return recovery_required(std::move(detail));
    }
    return detail_answer(!captures.empty(), !captures.empty() ? captures + "; the target was not changed"
                                                              : "no journal is published; there is nothing to resolve");
}

// The saved provider state must be one this provider wrote for this target.
bool belongs_to_target(const core::ProviderState& state, const std::string& target_text) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    return state.canonical_target == target_text && state.provider_id == d.program_name &&
           state.harness_id == d.harness_id;
}

std::unexpected<core::WireRefusal> cannot_remove(const std::string& path, const sys::SysError& err) {
    return std::unexpected(core::refusal_from_provider_error(
        core::system_failure(core::ProviderErrorKind::state_unavailable, "cannot remove " + path, err)));
}

// Whether something stands at `path` (a link counts). Only "does not exist", or a file
// where a directory on the way should be, says nothing is there; any other failure fails
// the recovery, whose journal stays for a later run, rather than being taken for absent.
core::WireResult<bool> stands_at(const std::string& path) {
    auto st = sys::lstat(path);
    if (st) return true;
    if (st.error().absent()) return false;
    return std::unexpected(core::refusal_from_provider_error(
        core::system_failure(core::ProviderErrorKind::state_unavailable, "cannot stat " + path, st.error())));
}

// What the interrupted action makes at a path: a directory, where other paths it makes
// lie below, or a file.
enum class Made { directory, file };

// Takes `relative` away when it is what the interrupted action makes there: a regular file
// where it writes a file, an empty directory where it makes one. Anything else found
// there is the user's, made while the action ran, and stays: another kind of entry (a file
// where a directory was to be made, a directory where a file was to be written, a link
// where either was) or a directory the user has put something in. Nothing is reached
// through a link; the action writes nothing through one, so nothing of its own stands
// beneath one. A path beneath a file holds nothing: the action stopped there.
core::WireResult<void> withdraw_if_made(const std::string& target, const std::string& relative, Made made) {
    const std::string path = core::join_path(target, relative);
    const std::string parent = core::parent_path(path).value_or(target);
    VSS_TRY(bool reached,
            to_wire(core::reach_without_following(target, parent, core::LinkOnTheWay::ends_the_walk)));
    if (!reached) return {};
    auto st = sys::lstat(path);
    if (!st) {
        if (st.error().absent()) return {};
        return std::unexpected(core::refusal_from_provider_error(
            core::system_failure(core::ProviderErrorKind::state_unavailable, "cannot stat " + path, st.error())));
    }
    if (made == Made::directory) {
        if (!S_ISDIR(st->st_mode)) return {};
        if (auto removed = sys::rmdir(path); !removed) {
            if (removed.error().err == ENOTEMPTY || removed.error().err == EEXIST) return {};
            return cannot_remove(path, removed.error());
        }
    } else {
        if (!S_ISREG(st->st_mode)) return {};
        if (auto removed = sys::unlink(path); !removed) {
            if (removed.error().absent()) return {};
            return cannot_remove(path, removed.error());
        }
    }
    core::sync_directory(parent);
    return {};
}

// Takes away what the interrupted action created where nothing was at the capture,
// deepest first, each as withdraw_if_made decides. A path the payload holds was there
// before and stays.
core::WireResult<void> withdraw_created_paths(const std::string& target, const std::string& payload,
                                              std::vector<std::string> created) {
    std::set<std::string, std::less<>> directories;
    for (const std::string& relative : created) {
        for (auto up = core::parent_path(relative); up && !up->empty(); up = core::parent_path(*up)) {
            directories.insert(*up);
        }
    }
    std::sort(created.begin(), created.end(), std::greater<>());
    for (const std::string& relative : created) {
        VSS_TRY(bool saved, stands_at(core::join_path(payload, relative)));
        if (saved) continue;
        VSS_TRY_VOID(withdraw_if_made(target, relative, directories.contains(relative) ? Made::directory : Made::file));
    }
    return {};
}

// The staging file a durable replacement of `relative` leaves when it is interrupted
// before its rename, relative to the target.
std::string staging_relative(const std::string& relative) {
    const std::string name = core::staging_file_name(core::file_name(relative).value_or(relative));
    const auto parent = core::parent_path(relative);
    return parent && !parent->empty() && *parent != "." ? core::join_path(*parent, name) : name;
}

// Takes away the staging files that writes interrupted in the middle left beside the
// paths the operation may have written, so that nothing of the interrupted apply stays in
// the target. One the payload holds was the user's file before the operation and has just
// been laid back.
core::WireResult<void> withdraw_staging_files(const std::string& target, const std::optional<std::string>& payload,
                                              const std::vector<std::string>& written) {
    for (const std::string& relative : written) {
        const std::string staged = staging_relative(relative);
        if (payload) {
            VSS_TRY(bool saved, stands_at(core::join_path(*payload, staged)));
            if (saved) continue;
        }
        VSS_TRY_VOID(withdraw_if_made(target, staged, Made::file));
    }
    return {};
}

// Every path the interrupted operation may have written into the target: what it
// recorded before and after, what the slot holds or will lay back, what it was going to
// create, and the provider state file.
core::WireResult<std::vector<std::string>> paths_written_by(const core::SlotRecord& record, const std::string& payload,
                                                            const std::vector<std::string>& recorded) {
    std::vector<std::string> paths = recorded;
    paths.emplace_back(core::harness_descriptor().provider_state_file_name);
    const auto add = [&](const std::vector<std::string>& more) { paths.insert(paths.end(), more.begin(), more.end()); };
    add(record.previous_written_paths.value_or(std::vector<std::string>{}));
    add(record.created_paths.value_or(std::vector<std::string>{}));
    if (record.native_snapshot) {
        for (const auto& [path, member] : record.native_snapshot->entries) paths.push_back(path);
    } else {
        VSS_TRY(std::vector<std::string> held, list_payload_files(payload));
        add(held);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The journal's operation was interrupted before it committed: the target goes back to
// what the slot captured.
core::WireResult<Value> resolve_prepared(const TargetStateDir& dir, const core::Journal& journal,
                                         std::optional<core::TargetScope> scope,
                                         const std::vector<std::string>& recorded) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    const std::string& target = dir.target.path;
    // A journal that names no backup is a forward configuration's: nothing is laid back
    // here, the operation is finished or ended by its own requests; with none open, what
    // it left goes.
    if (!journal.backup_ref) {
        VSS_TRY(std::optional<std::string> open, open_forward_operation(dir));
        if (!open) return remove_unowned_forward_stage(dir, true, std::string());
        return recovery_required("operation " + journal.operation_id +
                                 " is journaled as prepared by forward configuration; recovery does not resolve it: " +
                                 std::string(core::FORWARD_WAY_OUT));
    }
    const std::string& ref = *journal.backup_ref;
    VSS_TRY_VOID(to_wire(core::validate_slot_name(ref)));
    // Only the slot the journal names is read: a damaged record of another slot must not
    // keep the interrupted operation from being undone.
    VSS_TRY(core::OpenedBackupSlot slot, to_wire(core::open_backup_slot_record(dir.pool.path, ref)));
    const std::string& payload = slot.payload;
    const core::SlotRecord& record = slot.record;
    if (record.previous_provider_state &&
        !belongs_to_target(*record.previous_provider_state, core::json::lossy_utf8(target))) {
        return recovery_required("saved provider metadata belongs to another target");
    }
    if (record.native_snapshot) {
        VSS_TRY(CapturedCoverage coverage, capture_native_coverage(target, scope));
        const core::NativeSnapshot& saved = *record.native_snapshot;
        const core::NativeSnapshot& now = coverage.snapshot;
        if (saved.base_root != now.base_root || saved.roots != now.roots || saved.excluded != now.excluded) {
            return recovery_required("native recovery surface differs from this provider");
        }
    }
    VSS_TRY(std::vector<std::string> touched, paths_written_by(record, payload, recorded));
    // A file of the user's where the slot holds a directory stays, as the user left it.
    VSS_TRY_VOID(lay_backup_slot_onto_target(target, scope, record, payload, EntryInTheWay::kept));
    VSS_TRY_VOID(withdraw_staging_files(target, record.native_snapshot ? std::nullopt : std::optional(payload), touched));
    if (record.created_paths && !record.native_snapshot) {
        VSS_TRY_VOID(withdraw_created_paths(target, payload, *record.created_paths));
    }

    const std::string state_file = core::join_path(target, d.provider_state_file_name);
    if (record.previous_provider_state) {
        VSS_TRY_VOID(to_wire(core::put_back_provider_state(target, *record.previous_provider_state)));
    } else if (record.previous_written_paths) {
        // The target had no provider state before the operation.
        if (auto removed = core::remove_file_if_present(state_file); !removed) {
            return std::unexpected(absent_provider_metadata_error(removed.error()));
        }
    }
    VSS_TRY(std::vector<std::string> written, core::load_recorded_written_paths(d, target, scope));
    // Measured before the journal goes: a measurement that fails leaves the journal for a
    // later run rather than an answer that is neither a success nor resumable.
    VSS_TRY(std::string digest, measure_target_digest(dir.target, written));
    VSS_TRY_VOID(to_wire(core::clear_journal(dir.state_dir)));
    return digest_answer(core::journal_phase_name(core::JournalPhase::prepared), ref, digest);
}

}  // namespace

core::WireResult<void> lay_back_prepared_change(const TargetStateDir& dir, const core::Journal& journal,
                                                std::optional<core::TargetScope> scope) {
    VSS_TRY(std::vector<std::string> written,
            core::load_recorded_written_paths(core::harness_descriptor(), dir.target.path, scope));
    VSS_TRY_VOID(resolve_prepared(dir, journal, scope, written));
    return {};
}

core::WireRefusal absent_provider_metadata_error(const sys::SysError& err) {
    return core::WireRefusal::refusal(ProviderErrorCode::recovery_required,
                                      "cannot restore absent provider metadata: " + err.text());
}

core::WireResult<std::string> verify_committed_configuration(const core::CanonicalTarget& target,
                                                             const core::Journal& journal,
                                                             std::optional<core::TargetScope> scope,
                                                             const std::vector<std::string>& written) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    auto differs = [] {
        return recovery_required(
            "the committed configuration result differs from its recorded operation; the journal was preserved");
    };
    VSS_TRY(core::ProviderStateLoad load, to_wire(core::read_provider_state(target.path, d.provider_state_file_name)));
    if (!load.is_present()) return differs();
    const core::ProviderState& state = load.state();
    VSS_TRY(std::string digest, measure_target_digest(target, written));
    if (state.protocol_version != 3 || state.provider_id != d.program_name || state.harness_id != d.harness_id) {
        return differs();
    }
    if (state.canonical_target != core::json::lossy_utf8(target.path)) return differs();
    if (state.operation_id != journal.operation_id || state.provider_plan_digest != journal.plan_digest ||
        state.target_precondition_digest != journal.target_precondition_digest ||
        state.backup_ref != journal.backup_ref) {
        return differs();
    }
    if (state.target_identity_digest != digest) return differs();
    const std::vector<std::string> allowed = scope_surface_roots(scope);
    for (const std::string& name : state.native_ownership) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return differs();
    }
    VSS_TRY(std::optional<core::TargetScope> managed, read_target_provider_state(d, target.path));
    if (managed != scope) return differs();
    return digest;
}

core::WireResult<Value> recover_operation(std::string_view target_text) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    VSS_TRY(core::CanonicalTarget target, resolve_target(target_text));
    VSS_TRY(TargetStateDir dir, open_target_state_dir(target));
    VSS_TRY(core::TargetLock lock, lock_target_state_dir(dir));
    VSS_TRY(std::optional<core::Journal> journal, to_wire(core::read_journal(dir.state_dir)));
    if (!journal) return resolve_without_journal(dir);

    std::optional<core::TargetScope> scope;
    if (journal->target_scope) {
        scope = core::target_scope_from_name(*journal->target_scope);
        if (!scope) return recovery_required("the recorded recovery scope is invalid");
    }
    VSS_TRY(std::vector<std::string> written, core::load_recorded_written_paths(d, dir.target.path, scope));
    if (journal->phase == core::JournalPhase::committed) {
        VSS_TRY(std::string digest, verify_committed_configuration(dir.target, *journal, scope, written));
        VSS_TRY_VOID(to_wire(core::clear_journal(dir.state_dir)));
        return digest_answer(core::journal_phase_name(core::JournalPhase::committed), std::nullopt, digest);
    }
    return resolve_prepared(dir, *journal, scope, written);
}

}  // namespace vss::engine
