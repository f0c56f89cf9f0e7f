#include "core/error/system_failure.hpp"

#include "core/json/utf8.hpp"

namespace vss::core {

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

std::string failed_step_text(const sys::SysError& err) {
    return "cannot " + std::string(step_of(err.op)) + " " + json::lossy_utf8(err.path);
}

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
