#pragma once
// Two steps a software operation takes before it trusts or changes a prefix again:
// reopen_prefix_checked proves that the prefix path still leads to the directory the
// operation was admitted on and that the store's active operation is still its own;
// open_or_create_bin records what `bin` exposes for a command (creating an absent `bin`)
// before an installation or a rollback changes it.
//
// Failures are the software inconsistency error, or the error of the verification or
// observation they call, unchanged. Only a missing `bin` is ever created (and flushed into
// the prefix); it stays when a later step fails.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/identity.hpp"
#include "core/software/operation_reference.hpp"

namespace vss::core::software {

Result<void> reopen_prefix_checked(const std::string& prefix_path, const Identity& recorded_prefix, int prefix_fd,
                                   const std::optional<OperationReference>& expected);

// The command's exposure now, bound to the identities of the prefix and of `bin`; its
// entries are the three names, each absent when nothing is exposed. The member is only
// tested to be a plain relative path. An exposure that does not agree with itself or its
// executable is refused; with `put_right` it is taken as it is (any of its names absent)
// when the records hold it (recorded_exposure.hpp), for an installation to put right.
Result<Snapshot> open_or_create_bin(const std::string& prefix_path, std::string_view command, std::string_view member,
                                    bool put_right = false);

}  // namespace vss::core::software
