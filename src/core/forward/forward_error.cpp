/*
 * Builds the two recovery_required errors of the forward code: one with the fixed message and an
 * optional source, one naming the failed system call.
 */
#include "core/forward/forward_error.hpp"

#include "core/error/system_failure.hpp"

namespace vss::core::forward {

ProviderError forward_config_changed_error(std::optional<std::string> source) {
    return make_error(ProviderErrorKind::recovery_required, std::string(FORWARD_CHANGED_MESSAGE), std::move(source));
}

ProviderError forward_system_failure(const sys::SysError& error) {
    return system_failure(ProviderErrorKind::recovery_required, failed_step_text(error), error);
}

}  // namespace vss::core::forward
