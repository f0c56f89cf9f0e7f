#include "engine/apply/perform.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/backup/backup_pool.hpp"
#include "core/backup/slot_record.hpp"
#include "core/error/system_failure.hpp"
#include "core/fs/path.hpp"
#include "core/fs/status_beneath.hpp"
#include "core/fs/target_lock.hpp"
#include "core/state/durable_relative_path.hpp"
#include "core/state/journal.hpp"
#include "core/state/recovery_gate.hpp"
#include "core/sys/sys.hpp"
#include "engine/apply/apply_actions.hpp"
#include "engine/apply/change_preview.hpp"
#include "engine/capture/backup_capture.hpp"
#include "engine/capture/capture_mode.hpp"
#include "engine/capture/capture_paths.hpp"
#include "engine/capture/capture_steps.hpp"
#include "engine/capture/native_coverage.hpp"
#include "engine/capture/slot_restore.hpp"
#include "engine/capture/tree_laying.hpp"
#include "engine/facts/projection_profile.hpp"
#include "engine/facts/provider_facts.hpp"
#include "engine/forward/managed_removal.hpp"
#include "engine/forward/managed_writes.hpp"
#include "engine/forward/written_fields.hpp"
#include "engine/recovery/recover_operation.hpp"
#include "engine/state/applied_record.hpp"
#include "engine/state/restore_slot.hpp"
#include "engine/state/target_measurement.hpp"
#include "engine/state/target_state_dir.hpp"
#include "protocol/plan/native_capture_reader.hpp"
#include "protocol/plan/plan_artifact.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::ProviderErrorKind;
using core::to_wire;
using core::json::Value;
using protocol::OperationKind;
namespace sys = core::sys;

std::unexpected<core::WireRefusal> stale(std::string detail) {
    return core::refuse(ProviderErrorCode::stale, std::move(detail));
}

// An action must carry the data of its kind; checked before anything is opened, so the
// action itself never finds it missing halfway.
core::WireResult<void> check_action_data(const PlannedAction& action) {
    bool present = true;
    switch (action.kind) {
        case ApplyAction::remove_keeping_final_bytes:
        case ApplyAction::install_or_replace: present = action.bundle.has_value(); break;
        case ApplyAction::tree_copy: present = action.tree.has_value(); break;
        case ApplyAction::adopt: present = action.legacy_stamp.has_value(); break;
        case ApplyAction::patch_instruction_region:
        case ApplyAction::detach_instruction_region: present = action.instruction.has_value(); break;
        case ApplyAction::backup:
        case ApplyAction::restore:
        case ApplyAction::remove_leaving_no_bytes:
        case ApplyAction::reset: break;
    }
    if (present) return {};
    return core::refuse(ProviderErrorCode::provider_unavailable,
                        "apply action " + std::to_string(static_cast<unsigned>(action.kind)) +
                            " was given without its data");
}

// Truncates the lock file and writes "<program> <operation id>" into it, whole.
core::Result<void> annotate_lock(const core::TargetLock& lock, std::string_view operation_id) {
    const std::string text = std::string(core::harness_descriptor().program_name) + " " + std::string(operation_id);
    auto failed = [&](const sys::SysError& err) {
        return std::unexpected(
            core::system_failure(ProviderErrorKind::state_unavailable, "cannot annotate " + lock.path(), err));
    };
    if (auto cut = sys::ftruncate(lock.fd(), 0, lock.path()); !cut) return failed(cut.error());
    if (auto written = sys::pwrite_all(lock.fd(), text, 0, lock.path()); !written) return failed(written.error());
    return {};
}

// The native binding an approved plan carries, or none.
core::WireResult<std::optional<protocol::NativeCapture>> approved_native_binding(const Value& plan) {
    const Value* member = plan.is_object() ? plan.find("native_capture") : nullptr;
    if (member == nullptr) return std::nullopt;
    auto decoded = protocol::decode_native_capture(*member);
    if (!decoded) return std::unexpected(invalid_native_capture_error(decoded.error()));
    return std::optional<protocol::NativeCapture>(std::move(*decoded));
}

// The legacy stamp an adoption moves, relative to the target, and where it goes.
std::string stamp_relative(const std::string& target, const std::string& stamp) {
    auto below = core::components_below(target, stamp);
    std::string relative;
    if (below) {
        for (std::string_view piece : *below) relative += (relative.empty() ? "" : "/") + std::string(piece);
    }
    return relative.empty() ? std::string(core::harness_descriptor().legacy_stamp_file_name) : relative;
}

std::string adopted_stamp_relative(const std::string& stamp_relative) {
    return std::string(core::harness_descriptor().state_dir_name) + "/adopted/" +
           core::file_name(stamp_relative).value_or(stamp_relative);
}

// What the capture needs to know of the action besides its kind.
CaptureActionData capture_data(const std::string& target, const PlannedAction& action,
                               const std::optional<std::string>& source_payload) {
    CaptureActionData data;
    if (action.bundle) {
        for (const auto& [path, entry] : action.bundle->files) data.file_paths.push_back(path);
    }
    if (action.kind == ApplyAction::adopt && action.legacy_stamp) {
        data.file_paths.push_back(stamp_relative(target, *action.legacy_stamp));
    }
    if (action.tree) data.tree = action.tree->home;
    if (source_payload) data.tree = *source_payload;
    return data;
}

// Of `paths`, those with nothing at them in the target now (a link counts as something),
// together with the directories on the way to them that are not there either, so that
// undoing the apply can take away the directories it made too. A name outside the
// durable-path rule is left out: the slot record must read back, and the apply refuses
// such a name before it records anything.
// A name that cannot be looked at fails: taken for absent, what stands there would be
// taken away as the apply's own when the apply is undone.
core::WireResult<std::vector<std::string>> absent_from(const std::string& target,
                                                       const std::vector<std::string>& paths) {
    std::vector<std::string> absent;
    core::StatusBeneath status(target);
    // Whether each directory on the way is there, looked at once for all the paths below it.
    std::map<std::string, bool, std::less<>> there;
    for (const std::string& relative : paths) {
        if (!core::validate_durable_relative_path(relative)) continue;
        std::string so_far;
        bool missing = false;
        const std::vector<std::string_view> pieces = core::path_components(relative);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            so_far = so_far.empty() ? std::string(pieces[i]) : so_far + "/" + std::string(pieces[i]);
            if (!missing) {
                const bool on_the_way = i + 1 < pieces.size();
                auto known = on_the_way ? there.find(so_far) : there.end();
                bool present = false;
                if (known != there.end()) {
                    present = known->second;
                } else {
                    auto st = status.lstat(so_far);
                    if (!st && !st.error().absent()) {
                        return std::unexpected(core::refusal_from_provider_error(core::system_failure(
                            ProviderErrorKind::state_unavailable, "cannot stat " + core::join_path(target, so_far), st.error())));
                    }
                    present = st.has_value();
                    if (on_the_way) there.emplace(so_far, present);
                }
                missing = !present;
            }
            if (missing) absent.push_back(so_far);
        }
    }
    std::sort(absent.begin(), absent.end());
    absent.erase(std::unique(absent.begin(), absent.end()), absent.end());
    return absent;
}

// The files the action writes, moves or puts in place in the target.
core::WireResult<std::vector<std::string>> written_by(const PlannedAction& action, const CaptureActionData& data) {
    switch (action.kind) {
        case ApplyAction::tree_copy:
            if (action.tree) return action.tree->files;
            return std::vector<std::string>{};
        case ApplyAction::remove_keeping_final_bytes:
        case ApplyAction::install_or_replace: return data.file_paths;
        case ApplyAction::adopt: {
            std::vector<std::string> paths = data.file_paths;
            for (const std::string& stamp : data.file_paths) paths.push_back(adopted_stamp_relative(stamp));
            return paths;
        }
        case ApplyAction::restore:
            if (!data.tree) return std::vector<std::string>{};
            return list_payload_files(*data.tree);
        case ApplyAction::patch_instruction_region:
        case ApplyAction::detach_instruction_region:
            if (action.instruction) return std::vector<std::string>{action.instruction->path};
            return std::vector<std::string>{};
        case ApplyAction::backup:
        case ApplyAction::remove_leaving_no_bytes:
        case ApplyAction::reset: break;
    }
    return std::vector<std::string>{};
}

// The claimed paths of an adoption that stand in the target as regular files below real
// directories (a link on the way is no path this provider writes through), sorted: what
// the adoption records as written, as it is. A name that cannot be looked at fails, as for
// any path the change records.
core::WireResult<std::vector<std::string>> standing_claims(const std::string& target,
                                                           const std::vector<std::string>& claimed) {
    std::vector<std::string> standing;
    core::StatusBeneath status(target);
    // The kind of what stands at a relative path; none where nothing does.
    const auto kind_at = [&](const std::string& relative) -> core::WireResult<std::optional<mode_t>> {
        auto st = status.lstat(relative);
        if (st) return std::optional<mode_t>(st->st_mode & S_IFMT);
        if (st.error().absent()) return std::optional<mode_t>();
        return std::unexpected(core::refusal_from_provider_error(core::system_failure(
            ProviderErrorKind::state_unavailable, "cannot stat " + core::join_path(target, relative), st.error())));
    };
    for (const std::string& relative : claimed) {
        if (!core::validate_durable_relative_path(relative)) continue;
        std::vector<std::string> parents;
        for (auto parent = core::parent_path(relative); parent && !parent->empty(); parent = core::parent_path(*parent)) {
            parents.push_back(*parent);
        }
        // From the top down, so that a link is met as what it is, never looked through.
        bool below_directories = true;
        for (auto parent = parents.rbegin(); below_directories && parent != parents.rend(); ++parent) {
            VSS_TRY(std::optional<mode_t> kind, kind_at(*parent));
            below_directories = kind == S_IFDIR;
        }
        if (!below_directories) continue;
        VSS_TRY(std::optional<mode_t> kind, kind_at(relative));
        if (kind == S_IFREG) standing.push_back(relative);
    }
    std::sort(standing.begin(), standing.end());
    standing.erase(std::unique(standing.begin(), standing.end()), standing.end());
    return standing;
}

// Whether two provider states record the same thing of the target, whatever operation
// wrote them: everything but the operation's own members.
bool same_record(core::ProviderState a, core::ProviderState b) {
    for (core::ProviderState* state : {&a, &b}) {
        state->operation_id.clear();
        state->provider_plan_digest.reset();
        state->target_precondition_digest.clear();
        state->backup_ref.reset();
        state->previous_verified_identity.reset();
        state->provider_release_digest.reset();
        state->drift_state = core::DriftState::clean;
        std::sort(state->written_paths.begin(), state->written_paths.end());
    }
    return a == b;
}

// The hold on the slot a restore reads, for as long as the apply runs: a hold this apply
// placed is released when it ends, however it ends; one that was there before stays.
class RestoreHold {
public:
    RestoreHold() = default;
    RestoreHold(const RestoreHold&) = delete;
    RestoreHold& operator=(const RestoreHold&) = delete;
    ~RestoreHold() {
        // A hold left behind only keeps a slot longer, so a failed release changes nothing
        // of the operation's outcome.
        if (placed_) (void)core::release_backup_slot(pool_->path, slot_);
    }

    void placed(const core::BackupPool& pool, std::string slot) {
        pool_ = &pool;
        slot_ = std::move(slot);
        placed_ = true;
    }

private:
    const core::BackupPool* pool_ = nullptr;
    std::string slot_;
    bool placed_ = false;
};

// One apply, once the target is locked and measured: the capture, the journal, the
// action and the records.
class Apply {
public:
    Apply(const ApplyOperation& op, const TargetStateDir& dir, ChangeNotes* notes)
        : op_(op), dir_(dir), target_(dir.target.path), notes_(notes) {}

    core::WireResult<Value> run() {
        const core::HarnessDescriptor& d = core::harness_descriptor();
        const std::optional<core::TargetScope> scope = op_.target_scope;
        const TerminalCaller* terminal = op_.terminal ? &*op_.terminal : nullptr;
        VSS_TRY_VOID(check_structured_contributions(dir_.target, terminal));
        VSS_TRY(std::vector<std::string> recorded, core::load_recorded_written_paths(d, target_, scope));
        VSS_TRY(std::optional<protocol::NativeCapture> approved, approved_native_binding(op_.plan));
        std::vector<std::string> owned = recorded;
        if (!approved) {
            VSS_TRY(owned, list_owned_paths(target_, scope, recorded, op_.operation));
        }
        VSS_TRY(precondition_, measure_target_digest(dir_.target, owned));
        if (precondition_ != op_.expected_target_digest) {
            return stale("the target changed after the lock was taken; no effect was made");
        }

        // The slot a restore reads is settled now, before this apply captures a newer one.
        // Every change prunes the pool once its slot is complete, which reads every record
        // there: one that cannot be read refuses the change here, before a slot or a
        // journal is made, rather than after each attempt has left a slot behind.
        if (op_.action.kind == ApplyAction::restore) {
            VSS_TRY(SelectedSlot slot, select_backup_for_restore(dir_.pool, op_.action.backup_ref));
            source_ = std::move(slot);
        } else {
            VSS_TRY_VOID(to_wire(core::list_completed_slots_for_change(dir_.pool.path)));
        }
        const std::optional<std::string> mode = approved && op_.operation != OperationKind::restore
                                                    ? std::optional<std::string>(COMPLETE_NATIVE_CAPTURE_MODE)
                                                    : std::nullopt;
        const std::optional<std::string> source_name = source_ ? std::optional(source_->name) : std::nullopt;
        VSS_TRY(std::optional<protocol::NativeCapture> recomputed,
                check_capture_mode(target_, scope, op_.operation, mode, source_name, dir_.pool));
        if (recomputed != approved) return stale("complete native state changed after planning; no effect was made");

        VSS_TRY_VOID(check_recovery_gate(dir_.state_dir, dir_.pool, terminal));
        // A region edit refused for a changed instruction file must leave no slot and no
        // journal behind, or the target would stay blocked until a recovery.
        if (op_.action.instruction) VSS_TRY_VOID(check_instruction_surface(target_, *op_.action.instruction));
        if (op_.action.kind == ApplyAction::install_or_replace) {
            VSS_TRY_VOID(check_bundle_json_files(op_.action.bundle->files));
        }
        if (op_.action.tree) VSS_TRY_VOID(check_setup_tree_surface(op_.action.tree->name, op_.action.tree->home));

        VSS_TRY(std::optional<std::string> captured, capture(owned, approved));
        if (!captured) return unchanged_result();
        const std::string& backup_ref = *captured;
        if (auto published = to_wire(core::publish_journal(dir_.state_dir, journal(backup_ref))); !published) {
            // Nothing has changed in the target; the slot goes unless a journal names it.
            if (auto st = sys::lstat(core::join_path(dir_.state_dir, core::JOURNAL_FILE_NAME));
                !st && st.error().not_found()) {
                return with_discard_note(std::move(published).error(), backup_ref);
            }
            return std::unexpected(std::move(published).error());
        }

        Applied applied = op_.applied;
        auto identity = carry_out(applied, backup_ref);
        if (!identity) return undone(std::move(identity).error(), backup_ref);
        VSS_TRY_VOID(to_wire(core::clear_journal(dir_.state_dir)));
        // The pool keeps its newest slots once the change has gone through. A pruning that
        // fails only keeps more of them, until the next change prunes again; the change
        // itself is done.
        if (auto pruned = core::prune_backup_pool(dir_.pool); pruned && notes_) notes_->dropped = std::move(*pruned);
        return result(*identity, backup_ref, applied.setup_id);
    }

private:
    // The action and its records, once the journal is published: the identity the target
    // has afterwards. A failure leaves the journal "prepared".
    core::WireResult<std::string> carry_out(Applied& applied, const std::string& backup_ref) {
        VSS_TRY(applied.written_paths, act(applied));
        VSS_TRY_VOID(check_recordable(applied.written_paths));
        VSS_TRY(TargetMeasurement measured, measure_target(dir_.target, applied.written_paths));
        const std::optional<std::string> before =
            state_at_capture_ ? std::optional(state_at_capture_->target_identity_digest) : std::nullopt;
        VSS_TRY_VOID(record_applied_files(dir_.target, measured, before));
        VSS_TRY_VOID(record_applied_operation(dir_.target, op_, precondition_, measured.digest, backup_ref, applied));
        VSS_TRY_VOID(to_wire(core::rewrite_journal(journal(backup_ref), dir_.state_dir)));
        return std::move(measured.digest);
    }

    // A change that stopped part way (a file it could not write, a directory it could not
    // change) is laid back from its slot at once, as recovery lays it back, so that the
    // target is as it was and the same request goes through once the cause is mended. The
    // refusal is the failure's own; only when the laying back fails too does the journal
    // stay for recovery, and the refusal says so.
    // Once the target is laid back, the slot holds nothing the target does not, and it goes
    // too: a restore tried again lays back what this one was to lay, not its own capture.
    core::WireResult<Value> undone(core::WireRefusal failure, const std::string& backup_ref) {
        auto laid_back = lay_back_prepared_change(dir_, journal(backup_ref), op_.target_scope);
        if (laid_back) return with_discard_note(std::move(failure), backup_ref);
        if (failure.is_declaration()) return std::unexpected(std::move(failure));
        std::string detail = failure.detail() + "; the change could not be undone (" + laid_back.error().detail() +
                             "), so it waits for recovery: run recovery once that is mended";
        if (op_.terminal) detail += ": " + recover_command_line(op_.terminal->target_text);
        return core::refuse(failure.code(), std::move(detail));
    }

    // Takes the capture of a change refused with the target as it was away again; one that
    // cannot be taken away is named in the refusal, and marked where it can be, so that a
    // restore tried again never lays back this change's own capture as a success.
    std::unexpected<core::WireRefusal> with_discard_note(core::WireRefusal failure, const std::string& backup_ref) {
        const core::DiscardedSlot discarded = core::discard_captured_slot(dir_.pool.path, backup_ref);
        if (discarded.removed || failure.is_declaration()) return std::unexpected(std::move(failure));
        return core::refuse(failure.code(),
                            failure.detail() + core::discarded_slot_note(discarded, dir_.pool.path, backup_ref));
    }

    // The new slot, after the checks that must pass before anything is copied; none where
    // the change, told to a person, would leave the target as it is.
    core::WireResult<std::optional<std::string>> capture(const std::vector<std::string>& owned,
                                                         const std::optional<protocol::NativeCapture>& approved) {
        const std::optional<core::TargetScope> scope = op_.target_scope;
        VSS_TRY(prior_, read_prior_setup_summary(target_));
        VSS_TRY_VOID(check_foreign_configuration_home(core::harness_descriptor(), target_, scope));
        std::optional<std::string> source_payload;
        if (source_) source_payload = core::join_path(source_->directory, core::SLOT_PAYLOAD_DIR_NAME);
        const CaptureActionData data = capture_data(target_, op_.action, source_payload);
        VSS_TRY(std::vector<std::string> paths, list_capture_paths(target_, scope, owned, op_.action.kind, data));
        if (op_.action.kind == ApplyAction::adopt) {
            // The adopted files the state will record go into the slot, so that laying it
            // back puts them back as they were.
            VSS_TRY(adopted_, standing_claims(target_, op_.action.adopted_paths));
            paths.insert(paths.end(), adopted_.begin(), adopted_.end());
            std::sort(paths.begin(), paths.end());
            paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        }
        // A native capture copies its snapshot, not these paths.
        std::vector<std::string> writes;
        if (!approved) {
            VSS_TRY(writes, written_by(op_.action, data));
        }
        std::vector<std::string> replaced = writes;
        replaced.emplace_back(core::harness_descriptor().provider_state_file_name);
        VSS_TRY(paths, with_staging_names(target_, std::move(paths), replaced));
        VSS_TRY_VOID(refuse_linked_capture_paths(target_, paths));
        VSS_TRY_VOID(refuse_recorded_directories(target_, owned, op_.action.kind));
        VSS_TRY_VOID(check_removal_state_readable(target_, op_.action.kind));
        // A file where the action must make a directory would stop it halfway, after the
        // journal; refused here, nothing is left to recover. A native capture lays no
        // payload, but a bundle's files are still written.
        const std::vector<std::string>& laid = approved && op_.action.bundle ? data.file_paths : writes;
        VSS_TRY_VOID(refuse_non_directories_on_the_way(target_, laid));
        VSS_TRY(core::ProviderStateLoad load, to_wire(core::read_provider_state(
                                                  target_, core::harness_descriptor().provider_state_file_name)));
        if (load.is_present()) state_at_capture_ = std::move(load).state();
        if (notes_) {
            VSS_TRY(bool unchanged, tell(owned, approved, source_payload));
            if (unchanged) return std::optional<std::string>();
        }

        SlotOrigin origin{std::string(protocol::operation_kind_name(op_.operation)), op_.operation_id, precondition_,
                          prior_, state_at_capture_, std::nullopt, std::nullopt};
        if (notes_ && !notes_->users_files.empty()) origin.hold_reason = users_bytes_hold_reason(origin.operation);
        if (source_) {
            VSS_TRY(auto held, hold_restore_slot(dir_.pool, op_.operation_id, source_->name));
            if (held.second) hold_.placed(dir_.pool, held.first);
        }
        if (!approved) {
            // What the action will create where nothing is now, so that undoing it can take
            // that away; a plain payload does not hold it.
            VSS_TRY(origin.created_paths, absent_from(target_, writes));
            VSS_TRY(std::string slot, capture_backup_slot(dir_.pool, target_, paths, origin));
            return std::optional(std::move(slot));
        }
        VSS_TRY(CapturedCoverage coverage, capture_native_coverage(target_, scope));
        VSS_TRY(std::string digest, to_wire(core::native_snapshot_digest(coverage.snapshot)));
        if (digest != approved->current_digest) {
            return stale("native state changed before capture; no target effect was made");
        }
        VSS_TRY(std::string slot, create_native_backup_payload(dir_.pool, target_, coverage.snapshot, origin));
        return std::optional(std::move(slot));
    }

    // Fills the notes of a change told to a person before anything is captured: the slot a
    // restore reads, the files of theirs it replaces or removes, and whether it would leave
    // the target as it is (true: nothing is to be done).
    core::WireResult<bool> tell(const std::vector<std::string>& owned,
                                const std::optional<protocol::NativeCapture>& approved,
                                const std::optional<std::string>& source_payload) {
        const ApplyAction kind = op_.action.kind;
        if (source_) notes_->restored_from = source_->name;
        if (kind == ApplyAction::remove_leaving_no_bytes && owned.empty()) {
            notes_->unchanged = true;
            return true;
        }
        LaidSource laid;
        std::optional<core::NativeSnapshot> native_now;
        if (kind == ApplyAction::tree_copy) {
            laid.directory = op_.action.tree->home;
        } else if (kind == ApplyAction::restore && source_->record.native_snapshot) {
            const core::NativeSnapshot& saved = *source_->record.native_snapshot;
            // Members of a snapshot taken from the target's parent are no target paths.
            if (saved.base_root != core::SnapshotBaseRoot::target) return false;
            VSS_TRY(CapturedCoverage coverage, capture_native_coverage(target_, op_.target_scope));
            native_now = std::move(coverage.snapshot);
            laid.snapshot = &saved;
            laid.native_now = &*native_now;
        } else if (kind == ApplyAction::restore) {
            laid.directory = source_payload;
        }
        VSS_TRY(std::optional<std::vector<PreviewedPath>> preview, preview_change(dir_.target, op_.action, owned, laid));
        if (!preview) return false;
        const bool as_written = state_at_capture_ && state_at_capture_->target_identity_digest == precondition_;
        std::optional<core::AppliedFiles> last;
        if (state_at_capture_ && !as_written) {
            VSS_TRY(last, applied_files_of(dir_.target, state_at_capture_->target_identity_digest));
        }
        notes_->users_files = users_files_among(*preview, owned, as_written, last);
        if (!std::all_of(preview->begin(), preview->end(), [](const PreviewedPath& p) { return p.unchanged(); })) {
            return false;
        }
        // A removal of recorded files that are all gone already still takes them out of
        // the record.
        if (kind == ApplyAction::remove_leaving_no_bytes) return false;
        // A native restore also lays back every mode the snapshot saved.
        if (approved && approved->restore_digest != approved->current_digest) return false;
        VSS_TRY(bool same, records_stay());
        notes_->unchanged = same;
        return same;
    }

    // Whether the provider state and the written-fields ledger a tree copy or a restore
    // leaves are those in place, once every file stays as it is.
    core::WireResult<bool> records_stay() {
        if (!state_at_capture_) return false;
        Applied after;
        VSS_TRY(WrittenFields ledger, to_wire(read_written_fields(target_)));
        if (op_.action.kind == ApplyAction::tree_copy) {
            // A setup's JSON file is merged member by member, which only the lay itself tells.
            const std::vector<std::string>& files = op_.action.tree->files;
            if (!ledger.empty() || std::any_of(files.begin(), files.end(), [](const std::string& f) {
                    return is_json_path(f);
                })) {
                return false;
            }
            after = op_.applied;
            after.written_paths = files;
        } else {
            const core::SlotRecord& record = source_->record;
            if (record.written_fields && *record.written_fields != ledger) return false;
            assign_optional_string(after.setup_id, record.setup_id);
            assign_optional_string(after.setup_definition_digest, record.setup_definition_digest);
            if (record.previous_provider_state) copy_setup_members(after, *record.previous_provider_state);
            after.written_paths = record.previous_written_paths.value_or(std::vector<std::string>{});
        }
        VSS_TRY(core::ProviderState would,
                record_applied_state(core::harness_descriptor(), dir_.target, op_.plan, op_.plan_digest,
                                     op_.target_scope, precondition_, precondition_, after));
        return same_record(std::move(would), *state_at_capture_);
    }

    // The answer to a change that leaves the target as it is: nothing captured.
    Value unchanged_result() const {
        return result(precondition_, std::nullopt,
                      state_at_capture_ ? state_at_capture_->setup_stable_id : std::nullopt);
    }

    core::Journal journal(const std::string& backup_ref) const {
        core::Journal journal;
        journal.operation_id = op_.operation_id;
        journal.operation = std::string(protocol::operation_kind_name(op_.operation));
        journal.plan_digest = op_.plan_digest;
        journal.target_precondition_digest = precondition_;
        journal.backup_ref = backup_ref;
        if (op_.target_scope) journal.target_scope = std::string(core::target_scope_name(*op_.target_scope));
        return journal;
    }

    // Carries out the action on the copy of the applied record; the paths this provider
    // owns in the target afterwards.
    core::WireResult<std::vector<std::string>> act(Applied& applied) {
        const PlannedAction& action = op_.action;
        const std::optional<core::TargetScope> scope = op_.target_scope;
        switch (action.kind) {
            case ApplyAction::backup:
                if (state_at_capture_) copy_setup_members(applied, *state_at_capture_);
                return prior_.written_paths;
            case ApplyAction::restore: return restore(applied);
            case ApplyAction::remove_leaving_no_bytes:
                VSS_TRY_VOID(withdraw_recorded_paths(target_, scope));
                return std::vector<std::string>{};
            case ApplyAction::reset:
                VSS_TRY_VOID(to_wire(reset_managed_surfaces(target_)));
                return std::vector<std::string>{};
            case ApplyAction::remove_keeping_final_bytes:
                VSS_TRY_VOID(write_final_bytes(target_, scope, action.bundle->files));
                return std::vector<std::string>{};
            case ApplyAction::tree_copy:
                VSS_TRY_VOID(check_setup_tree_surface(action.tree->name, action.tree->home));
                return lay_tree_onto_target(target_, action.tree->home, scope, true, action.tree->remembered.get());
            case ApplyAction::adopt: {
                VSS_TRY_VOID(move_legacy_stamp(dir_.state_dir, *action.legacy_stamp));
                std::vector<std::string> written = prior_.written_paths;
                written.insert(written.end(), adopted_.begin(), adopted_.end());
                std::sort(written.begin(), written.end());
                written.erase(std::unique(written.begin(), written.end()), written.end());
                return written;
            }
            case ApplyAction::install_or_replace:
                return write_bundle_files(target_, action.bundle->files, scope);
            case ApplyAction::patch_instruction_region:
                VSS_TRY_VOID(patch_instruction_file(target_, *action.instruction));
                return prior_.written_paths;
            case ApplyAction::detach_instruction_region:
                VSS_TRY_VOID(detach_instruction_file(target_, *action.instruction));
                return prior_.written_paths;
        }
        return prior_.written_paths;
    }

    // Lays the slot chosen before the capture back and takes the setup it records. Only
    // what the slot says this provider had written is recorded as written again: a plain
    // payload also holds the user's own files that stood beside them.
    core::WireResult<std::vector<std::string>> restore(Applied& applied) {
        const core::SlotRecord& record = source_->record;
        VSS_TRY(std::string payload, to_wire(core::open_backup_slot(dir_.pool.path, source_->name)));
        assign_optional_string(applied.setup_id, record.setup_id);
        assign_optional_string(applied.setup_definition_digest, record.setup_definition_digest);
        if (record.previous_provider_state) copy_setup_members(applied, *record.previous_provider_state);
        VSS_TRY_VOID(lay_backup_slot_onto_target(target_, op_.target_scope, record, payload));
        return record.previous_written_paths.value_or(std::vector<std::string>{});
    }

    // The provider state's reader refuses a path outside the durable-path rule, so such a
    // path is never written into it; the change is undone as any that stops part way.
    static core::WireResult<void> check_recordable(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            if (auto valid = core::validate_durable_relative_path(path); !valid) {
                return core::refuse(ProviderErrorCode::recovery_required,
                                    valid.error().message + " was written but cannot be recorded, so the provider "
                                    "state was not written");
            }
        }
        return {};
    }

    Value result(const std::string& identity, const std::optional<std::string>& backup_ref,
                 const std::optional<std::string>& setup_id) const {
        Value object = Value::object();
        object.insert("state", "verified");
        object.insert("operation", protocol::operation_kind_name(op_.operation));
        object.insert("plan_digest", op_.plan_digest);
        object.insert("expected_target_digest", precondition_);
        object.insert("target_identity_digest", identity);
        object.insert("backup_ref", backup_ref ? Value(*backup_ref) : Value(nullptr));
        object.insert("setup_id", setup_id ? Value(*setup_id) : Value(nullptr));
        return object;
    }

    const ApplyOperation& op_;
    const TargetStateDir& dir_;
    const std::string& target_;
    std::string precondition_;
    std::optional<SelectedSlot> source_;
    PriorSetupSummary prior_;
    std::optional<core::ProviderState> state_at_capture_;
    // What an adoption records as written besides what was recorded before.
    std::vector<std::string> adopted_;
    ChangeNotes* notes_;
    RestoreHold hold_;
};

}  // namespace

core::WireResult<core::ProviderState> record_applied_state(const core::HarnessDescriptor& descriptor,
                                                           const core::CanonicalTarget& target, const Value& plan,
                                                           const std::string& plan_digest,
                                                           std::optional<core::TargetScope> scope,
                                                           const std::string& precondition_digest,
                                                           const std::string& identity_digest, const Applied& applied) {
    VSS_TRY(ProviderFacts facts, build_provider_facts(descriptor));
    VSS_TRY(ProjectionProfile profile, projection_profile_for_scope(descriptor, scope));
    VSS_TRY(std::string operation_id, protocol::json_string_field(plan, "operation_id"));
    VSS_TRY(core::ProviderStateLoad before,
            to_wire(core::read_provider_state(target.path, descriptor.provider_state_file_name)));

    core::ProviderState state;
    state.provider_id = std::string(descriptor.program_name);
    state.provider_version = std::string(descriptor.program_version);
    state.provider_build_digest = facts.build_digest;
    if (const Value* release = plan.is_object() ? plan.find("provider_release_digest") : nullptr;
        release != nullptr && release->is_string()) {
        state.provider_release_digest = *release->as_string();
    }
    state.harness_id = std::string(descriptor.harness_id);
    state.canonical_target = target.path;
    state.target_identity_digest = identity_digest;
    state.setup_stable_id = applied.setup_id;
    state.setup_version = applied.setup_version;
    state.setup_version_passport_digest = applied.setup_version_passport_digest;
    state.setup_definition_digest = applied.setup_definition_digest;
    state.component_refs = applied.component_refs;
    state.bundle_format = applied.bundle_format;
    state.bundle_digest = applied.bundle_digest;
    state.artifact_digest = applied.artifact_digest;
    state.projection_profile_digest = profile.digest;
    state.provider_plan_digest = plan_digest;
    state.operation_id = std::move(operation_id);
    state.target_precondition_digest = precondition_digest;
    state.native_ownership = scope_surface_roots(scope);
    state.written_paths = applied.written_paths;
    if (before.is_present()) state.previous_verified_identity = before.state().target_identity_digest;
    state.drift_state = core::DriftState::clean;
    return state;
}

core::WireResult<void> record_applied_operation(const core::CanonicalTarget& target, const ApplyOperation& operation,
                                                const std::string& precondition_digest,
                                                const std::string& identity_digest, const std::string& backup_ref,
                                                const Applied& applied) {
    VSS_TRY(core::ProviderState state,
            record_applied_state(core::harness_descriptor(), target, operation.plan, operation.plan_digest,
                                 operation.target_scope, precondition_digest, identity_digest, applied));
    state.backup_ref = backup_ref;
    return to_wire(core::write_provider_state(target.path, state));
}

core::WireResult<Value> perform(const core::CanonicalTarget& target, const ApplyOperation& operation) {
    VSS_TRY_VOID(check_action_data(operation.action));
    VSS_TRY(LockedTargetStateDir locked, open_locked_target_state_dir(target));
    return perform_locked(locked, operation);
}

core::WireResult<Value> perform_locked(const LockedTargetStateDir& locked, const ApplyOperation& operation,
                                       ChangeNotes* notes) {
    VSS_TRY_VOID(check_action_data(operation.action));
    VSS_TRY_VOID(to_wire(annotate_lock(locked.lock, operation.operation_id)));
    return Apply(operation, locked.dir, notes).run();
}

}  // namespace vss::engine
