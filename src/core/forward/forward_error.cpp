#include "core/forward/forward_error.hpp"

#include "core/error/system_failure.hpp"
#include "core/json/utf8.hpp"

namespace vss::core::forward {

namespace {

// How a refusal says the step a call of the system call layer made.
std::string_view step_of(std::string_view op) {
    if (op == "mkdir") return "create";
    if (op == "unlink") return "remove";
    if (op == "fsync" || op == "syncfs") return "flush";
    if (op == "stat" || op == "statfs") return "read the status of";
    if (op == "readdir") return "list";
    if (op == "ftruncate") return "truncate";
    if (op == "fchmod") return "set the mode of";
    return op;  // open, read, write, rename, flock, dup
}

}  // namespace

ProviderError forward_config_changed_error(std::optional<std::string> source) {
    return make_error(ProviderErrorKind::recovery_required, std::string(FORWARD_CHANGED_MESSAGE), std::move(source));
}

ProviderError forward_system_failure(const sys::SysError& error) {
    return system_failure(ProviderErrorKind::recovery_required,
                          "cannot " + std::string(step_of(error.op)) + " " + json::lossy_utf8(error.path), error);
}

}  // namespace vss::core::forward
