#pragma once
// The check that keeps software operations of a prefix apart: whether the prefix's store
// records work other than the expected operation. Nothing here writes.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"
#include "core/software/operation_intent.hpp"
#include "core/software/operation_reference.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

// The prefix directory, or none when nothing exists at the path (checked without
// following a final link); a path that exists but does not open as a directory gives the
// open failure.
Result<std::optional<sys::UniqueFd>> open_prefix_for_check(const std::string& prefix_path);

// Work the store records as pending, told as the user settles it: the active operation
// ("software_update of vesk 1.0.52 (operation_id op_3)") and the requests that end it
// (its plan applied again; for an update or a removal also --cancel, while it has changed
// nothing but its own stage: operation_progress.hpp), or an interrupted rollback and the
// rollback that completes it.
struct PendingWork {
    std::string what;
    std::string way_out;
    std::string version;  // the version the work is about
    std::optional<SoftwareRequest> operation;  // the active operation, where that is the work
};

// The pending work of `command` in the prefix; none when the store records neither an
// active operation nor a switch record of the command.
Result<std::optional<PendingWork>> pending_work(int prefix_fd, const std::string& prefix_path,
                                                std::string_view command);
// The same on an open connection of the store.
Result<std::optional<PendingWork>> pending_work(records::HeldConnection& connection, const std::string& prefix_path,
                                                std::string_view command);

// "a software operation is pending under <prefix>: <what>; <way out>; a new plan cannot
// recover or replace its recorded operation" (recovery_required); without a description,
// OPERATION_PENDING_MESSAGE. While another live process holds the prefix's writer lock,
// another_run_changing (core/fs/another_run.hpp) instead.
ProviderError pending_operation_error(const std::string& prefix_path, const std::optional<PendingWork>& work);

// Fails with pending_operation_error when the store records work other than the expected
// operation; a prefix that does not exist has nothing pending.
Result<void> refuse_pending_software_operation(std::string_view command, const std::string& prefix_path,
                                               const std::optional<OperationReference>& expected);

// The store's active operation is exactly the expected one (both absent included); a
// prefix without a store passes only when none is expected.
Result<void> check_active_operation(int prefix_fd, const std::optional<OperationReference>& expected);

}  // namespace vss::core::software
