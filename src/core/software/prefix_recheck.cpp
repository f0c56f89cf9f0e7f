#include "core/software/prefix_recheck.hpp"

#include "core/software/pending_operation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

Result<void> reopen_prefix_checked(const std::string& prefix_path, const Identity& recorded, int prefix_fd,
                                   const std::optional<OperationReference>& expected) {
    {
        VSS_TRY(sys::UniqueFd again, open_prefix_directory(prefix_path));
        VSS_TRY(Identity now, read_fd_identity(again.get()));
        if (now != recorded) return software_inconsistency_into();
    }
    return check_active_operation(prefix_fd, expected);
}

}  // namespace vss::core::software
