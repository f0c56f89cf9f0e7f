#include "core/software/prefix_allocation.hpp"

#include <climits>

#include "core/fs/path.hpp"
#include "core/fs/target_lock.hpp"
#include "core/json/utf8.hpp"
#include "core/sys/file_attributes.hpp"
#include "core/records/software_store.hpp"
#include "core/software/operation_admission.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software {

namespace {

Result<void> check_stage_path(const PendingAllocation& pending, const PrefixMetadataLock& held_stage) {
    if (held_stage.prefix_path != pending.stage_path) return software_inconsistency_into();
    return {};
}

// A stage that must be there now.
Result<sys::UniqueFd> present_allocation_stage(const PendingAllocation& pending) {
    VSS_TRY(std::optional<sys::UniqueFd> stage, open_allocation_stage(pending));
    if (!stage) return software_inconsistency_into();
    return std::move(*stage);
}

// A stage store that records anything is not the stage of a fresh prefix.
Result<void> check_stage_store_empty(int stage_fd) {
    VSS_TRY(std::optional<records::HeldConnection> store, open_software_records(stage_fd, false));
    if (!store) return {};
    for (std::string_view sql : {"SELECT EXISTS(SELECT 1 FROM records)", "SELECT EXISTS(SELECT 1 FROM operations)"}) {
        VSS_TRY(std::int64_t exists, records::wrap_store_error(records::query_integer(store->db(), sql)));
        if (exists != 0) return software_inconsistency_into();
    }
    return records::check_transaction_guard(store->held());
}

// The stage's row of the request: this request, in this stage directory, under this
// allocation, and not finished (a finished operation never remains in a stage).
Result<std::optional<BoundOperation>> load_stage_operation(const PendingAllocation& pending,
                                                           const PrefixMetadataLock& held_stage,
                                                           const SoftwareRequest& request) {
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held_stage, request));
    if (!bound) return std::optional<BoundOperation>();
    if (bound->outcome || bound->intent.allocation != pending.allocation) return software_inconsistency_into();
    return bound;
}

// A stage this run has just made: exactly 0700 (the process's umask may have taken owner
// bits away) and flushed into its parent; its identity.
Result<Identity> fix_made_stage(const PendingAllocation& pending) {
    VSS_TRY(std::optional<sys::UniqueFd> created, open_child_directory(pending.parent.get(), pending.allocation.stage));
    if (!created) return software_inconsistency_into();
    auto st = sys::fstat(created->get(), pending.stage_path);
    if (!st) return step_failed("cannot inspect " + pending.stage_path, st.error());
    if ((st->st_mode & 07777) != PREFIX_STAGE_MODE) {
        VSS_TRY_VOID(step_result("cannot change the mode of " + pending.stage_path,
                                 sys::fchmod(created->get(), PREFIX_STAGE_MODE, pending.stage_path)));
    }
    VSS_TRY_VOID(fsync_directory(pending.parent.get()));
    return identity_of(*st);
}

// Takes away, under its lock, the stage this run made for a prefix another run has made
// meanwhile: it holds nothing but the metadata directory and the lock file that taking the
// lock put there. Whatever cannot be taken away stays, an empty stage the next install of
// the prefix reuses.
void take_away_made_stage(const PendingAllocation& pending, const PrefixMetadataLock& held) {
    auto stage = open_child_directory(pending.parent.get(), pending.allocation.stage);
    if (!stage || !*stage) return;
    auto identity = read_fd_identity((*stage)->get());
    if (!identity || *identity != held.prefix_identity) return;
    const std::string metadata_name(records::SOFTWARE_METADATA_DIR_NAME);
    auto metadata = open_child_directory((*stage)->get(), metadata_name);
    if (!metadata || !*metadata) return;
    const std::string lock_name(TARGET_LOCK_FILE_NAME);
    auto lock_file = sys::fstatat((*metadata)->get(), lock_name, AT_SYMLINK_NOFOLLOW);
    if (!lock_file || !S_ISREG(lock_file->st_mode) || lock_file->st_size != 0 ||
        identity_of(*lock_file) != Identity{static_cast<std::uint64_t>(held.lock.device()),
                                            static_cast<std::uint64_t>(held.lock.inode())}) {
        return;
    }
    if (!sys::unlinkat((*metadata)->get(), lock_name, 0)) return;
    metadata->reset();
    if (!sys::unlinkat((*stage)->get(), metadata_name, AT_REMOVEDIR)) return;
    stage->reset();
    if (!sys::unlinkat(pending.parent.get(), pending.allocation.stage, AT_REMOVEDIR)) return;
    (void)fsync_directory(pending.parent.get());
}

// Locks a stage found valid beneath the held parent (`stage_fd`): the stage locked by its
// path must be that one, and the prefix must still be absent under the lock, which no other
// run then takes from this one until the stage is the prefix.
Result<PrefixMetadataLock> lock_found_stage(const PendingAllocation& pending, int stage_fd) {
    VSS_TRY(PrefixMetadataLock held, open_software_metadata(pending.stage_path));
    VSS_TRY(Identity identity, read_fd_identity(stage_fd));
    if (identity != held.prefix_identity) return software_inconsistency_into();
    VSS_TRY_VOID(check_allocation_unclaimed(pending));
    return held;
}

}  // namespace

Result<PendingAllocation> pending_allocation_of(const std::string& prefix_path) {
    if (!prefix_path.starts_with('/') || !json::is_valid_utf8(prefix_path)) return software_inconsistency_into();
    const std::optional<std::string> leaf = file_name(prefix_path);
    const std::optional<std::string> parent_text = parent_path(prefix_path);
    if (!leaf || !parent_text || parent_text->empty() || !is_plain_name(*leaf)) return software_inconsistency_into();
    std::string stage = prefix_stage_name(*leaf);
    std::string stage_path = join_path(*parent_text, stage);
    // The stage is reached by its path before its descriptor is held: one the system cannot
    // take would be made and then never opened, so it is refused before it is made.
    if (stage_path.size() >= PATH_MAX) {
        return fail(ProviderErrorKind::state_unavailable,
                    "cannot make software prefix " + prefix_path + ": its stage " + stage_path + " would be a path of " +
                        std::to_string(stage_path.size()) + " bytes, and the system takes at most " +
                        std::to_string(PATH_MAX - 1) + "; choose a prefix whose parent directory has a shorter path");
    }
    auto parent = sys::open(*parent_text, O_PATH | O_DIRECTORY);
    if (!parent) return step_failed("cannot open " + *parent_text, parent.error());
    VSS_TRY(Identity parent_identity, read_fd_identity(parent->get()));
    return PendingAllocation{prefix_path, std::move(stage_path),
                             PrefixAllocation{parent_identity, *leaf, std::move(stage)}, std::move(*parent)};
}

Result<void> check_allocation_unclaimed(const PendingAllocation& pending) {
    VSS_TRY_VOID(check_allocation_parent(pending.allocation, pending.prefix_path));
    VSS_TRY(Identity parent, read_fd_identity(pending.parent.get()));
    if (parent != pending.allocation.parent) return software_inconsistency_into();
    auto leaf = sys::fstatat(pending.parent.get(), pending.allocation.leaf, AT_SYMLINK_NOFOLLOW);
    if (leaf) return software_inconsistency_into();
    if (!leaf.error().not_found()) return step_failed("cannot inspect " + pending.prefix_path, leaf.error());
    return {};
}

Result<std::optional<sys::UniqueFd>> open_allocation_stage(const PendingAllocation& pending) {
    VSS_TRY_VOID(check_allocation_unclaimed(pending));
    VSS_TRY(std::optional<sys::UniqueFd> stage, open_child_directory(pending.parent.get(), pending.allocation.stage));
    if (!stage) return stage;
    auto st = sys::fstat(stage->get(), pending.stage_path);
    if (!st) return step_failed("cannot inspect " + pending.stage_path, st.error());
    // The stage is this process's, or handed over to the owner of where the prefix is made.
    const std::optional<sys::EntryOwner> handed = sys::new_entry_owner();
    const bool ours = st->st_uid == sys::effective_user() || (handed && st->st_uid == handed->user);
    if ((st->st_mode & 07777) != PREFIX_STAGE_MODE || !ours) return software_inconsistency_into();
    auto names = sys::list_directory(stage->get(), pending.stage_path);
    if (!names) return step_failed("cannot list " + pending.stage_path, names.error());
    for (const std::string& name : *names) {
        if (name != records::SOFTWARE_METADATA_DIR_NAME) return software_inconsistency_into();
    }
    VSS_TRY_VOID(records::check_software_metadata_dir(stage->get()));
    return stage;
}

Result<RecordedState> check_allocation_stage(const PendingAllocation& pending, const SoftwareRequest& request) {
    VSS_TRY(std::optional<sys::UniqueFd> stage, open_allocation_stage(pending));
    if (!stage) return RecordedState::not_recorded;
    VSS_TRY(std::optional<SoftwareOperation> row, load_software_operation(stage->get(), request.binding));
    if (!row) return RecordedState::not_recorded;
    VSS_TRY(Identity identity, read_fd_identity(stage->get()));
    if (!same_software_request(row->intent.intent, request) || identity != row->intent.root_identity ||
        row->intent.allocation != pending.allocation || row->outcome) {
        return software_inconsistency_into();
    }
    return RecordedState::active;
}

Result<PrefixMetadataLock> hold_allocation_stage(const PendingAllocation& pending) {
    VSS_TRY(std::optional<sys::UniqueFd> existing, open_allocation_stage(pending));
    if (existing) return lock_found_stage(pending, existing->get());
    auto made = sys::mkdirat(pending.parent.get(), pending.allocation.stage, PREFIX_STAGE_MODE, pending.stage_path);
    if (!made) {
        if (made.error().err != EEXIST) return step_failed("cannot create " + pending.stage_path, made.error());
        // Another run made it first: it is that run's, or this one's once locked here.
        VSS_TRY(sys::UniqueFd stage, present_allocation_stage(pending));
        return lock_found_stage(pending, stage.get());
    }
    VSS_TRY(Identity made_identity, fix_made_stage(pending));
    // Locked before anything more is checked: another run may take the stage from here on
    // (and so refuse this one), or have made the prefix before this run made its stage, in
    // which case the stage is taken away again under its lock.
    VSS_TRY(PrefixMetadataLock held, open_software_metadata(pending.stage_path));
    if (held.prefix_identity != made_identity) return software_inconsistency_into();
    if (auto unclaimed = check_allocation_unclaimed(pending); !unclaimed) {
        take_away_made_stage(pending, held);
        return std::unexpected(std::move(unclaimed).error());
    }
    VSS_TRY(sys::UniqueFd stage, present_allocation_stage(pending));
    return held;
}

Result<void> admit_allocated_prefix(const PendingAllocation& pending, const PrefixMetadataLock& held_stage,
                                    const SoftwareRequest& request, const SoftwareRelease& release) {
    VSS_TRY_VOID(check_allocation_unclaimed(pending));
    VSS_TRY_VOID(check_stage_path(pending, held_stage));
    VSS_TRY(sys::UniqueFd stage, present_allocation_stage(pending));
    VSS_TRY_VOID(check_stage_store_empty(stage.get()));
    VSS_TRY(PrefixObservation observed, observe_software_prefix(pending.stage_path, SOFTWARE_CONTROL_NAME));
    VSS_TRY_VOID(admit_software_operation(held_stage, request, release, observed.digest, pending.allocation));
    return {};
}

Result<PrefixMetadataLock> promote_allocated_prefix(const PendingAllocation& pending, PrefixMetadataLock held_stage,
                                                    const SoftwareRequest& request) {
    VSS_TRY_VOID(check_allocation_unclaimed(pending));
    VSS_TRY_VOID(check_stage_path(pending, held_stage));
    VSS_TRY(std::optional<BoundOperation> bound, load_stage_operation(pending, held_stage, request));
    if (!bound) return software_inconsistency_into();
    const Intent& intent = bound->intent;
    {
        VSS_TRY(sys::UniqueFd stage, present_allocation_stage(pending));
        VSS_TRY(Identity identity, read_fd_identity(stage.get()));
        if (identity != intent.root_identity) return software_inconsistency_into();
        VSS_TRY(bool pending_work, software_operation_pending(stage.get(), request.binding));
        if (pending_work) return software_inconsistency_into();
        VSS_TRY_VOID(check_scope_unchanged(intent, held_stage));
        VSS_TRY_VOID(fsync_directory(stage.get()));
    }
    // The lock moves with the stage and is held through the rename: no other run can take
    // the stage between its last check and its new name, nor the prefix right after it.
    VSS_TRY_VOID(check_allocation_unclaimed(pending));
    VSS_TRY_VOID(rename_no_replace(pending.parent.get(), pending.allocation.stage, pending.allocation.leaf));
    VSS_TRY_VOID(fsync_directory(pending.parent.get()));

    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(pending.prefix_path));
    VSS_TRY(Identity identity, read_fd_identity(prefix.get()));
    if (identity != intent.root_identity) return software_inconsistency_into();
    VSS_TRY(PrefixMetadataLock held, carry_metadata_lock(std::move(held_stage), pending.prefix_path));
    VSS_TRY(std::optional<BoundOperation> again, load_bound_operation(held, request));
    if (!again || again->outcome || again->intent != intent) return software_inconsistency_into();
    return held;
}

Result<void> flush_allocated_prefix_name(const PrefixAllocation& allocation, const std::string& prefix_path) {
    VSS_TRY(sys::UniqueFd parent, open_allocation_parent(allocation, prefix_path));
    return fsync_directory(parent.get());
}

Result<void> set_allocated_prefix_mode(int prefix_fd, const std::string& prefix_path) {
    auto st = sys::fstat(prefix_fd, prefix_path);
    if (!st) return step_failed("cannot inspect " + prefix_path, st.error());
    const mode_t made = 0777 & ~sys::file_creation_mask();
    if ((st->st_mode & 07777) == PREFIX_STAGE_MODE && made != PREFIX_STAGE_MODE) {
        VSS_TRY_VOID(
            step_result("cannot change the mode of " + prefix_path, sys::fchmod(prefix_fd, made, prefix_path)));
    }
    return fsync_directory(prefix_fd);
}

std::string locked_path_of(const std::string& prefix_path) {
    auto st = sys::lstat(prefix_path);
    if (st || !st.error().not_found()) return prefix_path;
    const std::optional<std::string> leaf = file_name(prefix_path);
    const std::optional<std::string> parent = parent_path(prefix_path);
    if (!leaf || !parent || !is_plain_name(*leaf)) return prefix_path;
    return join_path(*parent, prefix_stage_name(*leaf));
}

Result<void> rename_no_replace(int dirfd, const std::string& from, const std::string& to) {
    return step_result(rename_step(dirfd, from, to), sys::renameat_noreplace(dirfd, from, dirfd, to));
}

}  // namespace vss::core::software
