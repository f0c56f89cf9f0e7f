#include "core/forward/forward_error.hpp"

namespace vss::core::forward {

ProviderError forward_config_changed_error(std::optional<std::string> source) {
    return make_error(ProviderErrorKind::recovery_required, std::string(FORWARD_CHANGED_MESSAGE), std::move(source));
}

}  // namespace vss::core::forward
