#include "core/error/system_failure.hpp"

namespace vss::core {

std::string system_failure_text(std::string_view action, const sys::SysError& err) {
    std::string text(action);
    text += ": ";
    text += err.text();
    return text;
}

ProviderError system_failure(ProviderErrorKind kind, std::string_view action, const sys::SysError& err) {
    return make_error(kind, system_failure_text(action, err), err.text());
}

}  // namespace vss::core
