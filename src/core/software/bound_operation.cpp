/*
 * Ties a software request to its recorded row and to the directory that row was written for,
 * comparing references, names and directory identities before handing anything back.
 * recorded_operation_state builds on load_bound_operation, while the three unchanged checks build
 * on open_operation_prefix and then compare a digest computed now with one stored in the Intent.
 * Prefix directories are opened afresh by path and identified through the open descriptor, so a
 * directory swapped in under the same path is noticed. Nothing is cached between calls.
 */
#include "core/software/bound_operation.hpp"

#include "core/fs/path.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

namespace {

// Runs before the request is used to look up a row, so a malformed reference or a command or
// version that is not a plain name ends in an error, not in an empty lookup.
Result<void> check_request_names(const SoftwareRequest& request) {
    VSS_TRY_VOID(check_operation_reference(request.binding));
    if (!is_plain_name(request.command) || !is_plain_name(request.version)) return software_inconsistency_into();
    return {};
}

}  // namespace

bool same_software_request(const SoftwareRequest& a, const SoftwareRequest& b) {
    return same_operation_reference(a.binding, b.binding) && a.command == b.command && a.version == b.version &&
           a.kind == b.kind;
}

// Leaves out the digest on purpose: two requests with equal id, command, version and kind but
// different digests match here and do not match in same_software_request.
bool same_software_operation(const SoftwareRequest& a, const SoftwareRequest& b) {
    return a.binding.id == b.binding.id && a.command == b.command && a.version == b.version && a.kind == b.kind;
}

Result<void> adopt_remade_plan(int root_fd, SoftwareRequest& request) {
    VSS_TRY_VOID(check_operation_reference(request.binding));
    VSS_TRY(std::optional<SoftwareOperation> row, load_software_operation_of_id(root_fd, request.binding.id));
    // Once the digest is taken over, the stricter same_software_request in load_bound_operation
    // can succeed. A row with the same id but, say, another version leaves the request untouched,
    // and this still returns success.
    if (row && same_software_operation(row->intent.intent, request)) request.binding.digest = row->intent.intent.binding.digest;
    return {};
}

Result<sys::UniqueFd> open_allocation_parent(const PrefixAllocation& allocation, const std::string& prefix_path) {
    const std::optional<std::string> parent = parent_path(prefix_path);
    // A path without a parent part gives nothing to open, so it is refused before the system call.
    if (!parent || parent->empty()) return software_inconsistency_into();
    auto directory = sys::open(*parent, O_PATH | O_DIRECTORY);
    if (!directory) return step_failed("cannot open " + *parent, directory.error());
    VSS_TRY(Identity found, read_fd_identity(directory->get()));
    // The identity is read from the descriptor that is returned, so the caller works in the very
    // directory that was compared, even if the path is renamed afterwards.
    if (found != allocation.parent) return software_inconsistency_into();
    return std::move(*directory);
}

Result<void> check_allocation_parent(const PrefixAllocation& allocation, const std::string& prefix_path) {
    VSS_TRY_VOID(check_prefix_allocation(allocation.leaf, allocation.stage));
    const std::optional<std::string> leaf = file_name(prefix_path);
    if (!leaf) return software_inconsistency_into();
    // Called for its proof alone; the descriptor it returns is dropped here.
    VSS_TRY_VOID(open_allocation_parent(allocation, prefix_path));
    // With leaf `a` and stage `b`, the paths `/x/a` and `/x/b` pass and `/x/c` is refused.
    if (*leaf != allocation.leaf && *leaf != allocation.stage) return software_inconsistency_into();
    return {};
}

Result<std::optional<BoundOperation>> load_bound_operation(const PrefixMetadataLock& held,
                                                           const SoftwareRequest& request) {
    VSS_TRY_VOID(open_software_prefix(held));
    VSS_TRY_VOID(check_request_names(request));
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(held.prefix_path));
    VSS_TRY(std::optional<SoftwareOperation> row, load_software_operation(prefix.get(), request.binding));
    // No row is an ordinary answer, an empty optional, whereas a row that disagrees with the
    // request is an error.
    if (!row) return std::optional<BoundOperation>();
    if (!same_software_request(row->intent.intent, request)) return software_inconsistency_into();
    // Uses the descriptor the row was read through. In a copied prefix the row still names the
    // directory it was copied from, so it is refused here until the identities are renewed.
    VSS_TRY(Identity identity, read_fd_identity(prefix.get()));
    if (identity != row->intent.root_identity) return software_inconsistency_into();
    if (row->intent.allocation) VSS_TRY_VOID(check_allocation_parent(*row->intent.allocation, held.prefix_path));
    return std::optional<BoundOperation>(BoundOperation{std::move(row->intent), std::move(row->outcome)});
}

Result<RecordedOperation> recorded_operation_state(const PrefixMetadataLock& held, const SoftwareRequest& request) {
    VSS_TRY_VOID(open_software_prefix(held));
    VSS_TRY_VOID(check_request_names(request));
    {
        VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(held.prefix_path));
        // Opened only for its effect on the store. The block ends the connection and the
        // descriptor before load_bound_operation opens the prefix again.
        VSS_TRY(records::HeldConnection store, open_software_records_writable(prefix.get()));
    }
    VSS_TRY(std::optional<BoundOperation> bound, load_bound_operation(held, request));
    if (!bound) return RecordedOperation{};
    // The outcome alone separates the two recorded states: a row without one is active, a row with
    // one is finished.
    if (!bound->outcome) return RecordedOperation{RecordedState::active, std::nullopt};
    return RecordedOperation{RecordedState::finished, std::move(bound->outcome)};
}

Result<sys::UniqueFd> open_operation_prefix(const Intent& intent, const PrefixMetadataLock& held) {
    VSS_TRY_VOID(open_software_prefix(held));
    VSS_TRY(sys::UniqueFd prefix, open_prefix_directory(held.prefix_path));
    VSS_TRY(Identity identity, read_fd_identity(prefix.get()));
    // Compared before the store is asked for its active operation, so records found in another
    // directory are not consulted.
    if (identity != intent.root_identity) return software_inconsistency_into();
    VSS_TRY_VOID(check_active_operation(prefix.get(), intent.intent.binding));
    return prefix;
}

Result<void> check_outside_unchanged(const Intent& intent, const PrefixMetadataLock& held) {
    VSS_TRY(sys::UniqueFd prefix, open_operation_prefix(intent, held));
    VSS_TRY(bool pending, software_operation_pending(prefix.get(), intent.intent.binding));
    if (pending) return software_inconsistency_into();
    // The names from software_scope_names are what this digest leaves out, which is why it is
    // compared with outside_digest and not with initial_digest.
    VSS_TRY(std::string digest, software_scope_digest(prefix.get(), held.prefix_path, intent, software_scope_names(intent)));
    if (digest != intent.outside_digest) return software_inconsistency_into();
    return {};
}

Result<void> check_scope_unchanged(const Intent& intent, const PrefixMetadataLock& held) {
    {
        VSS_TRY(sys::UniqueFd prefix, open_operation_prefix(intent, held));
        VSS_TRY(bool pending, software_operation_pending(prefix.get(), intent.intent.binding));
        if (pending) return software_inconsistency_into();
    }
    // The block above has closed its descriptor by now; check_initial_digest opens the prefix and
    // proves its identity once more.
    return check_initial_digest(intent, held);
}

Result<void> check_initial_digest(const Intent& intent, const PrefixMetadataLock& held) {
    VSS_TRY(sys::UniqueFd prefix, open_operation_prefix(intent, held));
    // The empty list leaves no names out, so a change to the operation's own names also alters
    // this digest.
    VSS_TRY(std::string digest, software_scope_digest(prefix.get(), held.prefix_path, intent, {}));
    if (digest != intent.initial_digest) return software_inconsistency_into();
    return {};
}

}  // namespace vss::core::software
