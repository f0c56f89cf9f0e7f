#include "core/software/pending_operation.hpp"

#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"

namespace vss::core::software {

Result<std::optional<sys::UniqueFd>> open_prefix_for_check(const std::string& prefix_path) {
    auto opened = open_prefix_directory(prefix_path);
    if (opened) return std::optional<sys::UniqueFd>(std::move(*opened));
    auto st = sys::lstat(prefix_path);
    if (!st && st.error().not_found()) return std::optional<sys::UniqueFd>();
    return std::unexpected(std::move(opened).error());
}

Result<void> refuse_pending_software_operation(std::string_view command, const std::string& prefix_path,
                                               const std::optional<OperationReference>& expected) {
    if (!is_plain_name(command)) return software_inconsistency_into();
    VSS_TRY(std::optional<sys::UniqueFd> prefix, open_prefix_for_check(prefix_path));
    if (!prefix) return {};
    VSS_TRY(bool pending, software_operation_pending(prefix->get(), expected));
    if (pending) return fail(ProviderErrorKind::recovery_required, std::string(OPERATION_PENDING_MESSAGE));
    return {};
}

Result<void> check_active_operation(int prefix_fd, const std::optional<OperationReference>& expected) {
    VSS_TRY(std::optional<records::HeldConnection> connection, open_software_records(prefix_fd, false));
    if (!connection) {
        if (expected) return software_inconsistency_into();
        return {};
    }
    VSS_TRY(std::optional<OperationReference> active, read_active_operation(&*connection));
    if (!active && !expected) return {};
    if (active && expected && same_operation_reference(*active, *expected)) return {};
    return software_inconsistency_into();
}

}  // namespace vss::core::software
