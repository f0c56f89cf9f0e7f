#include "core/software/software_error.hpp"

namespace vss::core::software {

ProviderError software_record_inconsistent_error(std::optional<std::string> source) {
    return make_error(ProviderErrorKind::recovery_required, std::string(SOFTWARE_INCONSISTENCY_MESSAGE),
                      std::move(source));
}

std::unexpected<ProviderError> software_inconsistency_into() {
    return std::unexpected(software_record_inconsistent_error());
}

Result<void> os_error_to_inconsistency(const sys::SysResult<void>& result) {
    if (!result) return std::unexpected(software_record_inconsistent_error(result.error().text()));
    return {};
}

std::unexpected<ProviderError> inconsistency_from(const sys::SysError& error) {
    return std::unexpected(software_record_inconsistent_error(error.text()));
}

ProviderError attach_io_source(ProviderError error, const sys::SysError& io) {
    error.source = io.text();
    return error;
}

}  // namespace vss::core::software
