/*
 * Builds the errors of software steps, all of kind recovery_required. They differ in text: the
 * inconsistency has a fixed message, while a refused step names what it could not do.
 */
#include "core/software/software_error.hpp"

#include "core/error/system_failure.hpp"

namespace vss::core::software {

ProviderError software_record_inconsistent_error(std::optional<std::string> source) {
    return make_error(ProviderErrorKind::recovery_required, std::string(SOFTWARE_INCONSISTENCY_MESSAGE),
                      std::move(source));
}

std::unexpected<ProviderError> software_inconsistency_into() {
    return std::unexpected(software_record_inconsistent_error());
}

ProviderError software_step_failure(std::string_view what, const sys::SysError& error) {
    return system_failure(ProviderErrorKind::recovery_required, what, error);
}

std::unexpected<ProviderError> step_failed(std::string_view what, const sys::SysError& error) {
    return std::unexpected(software_step_failure(what, error));
}

std::unexpected<ProviderError> open_failed(std::string_view what, const sys::SysError& error) {
    // Only these two codes mean that something of the wrong shape stands at the name; a missing
    // entry (ENOENT), for instance, is reported as a failed step.
    if (error.err == ENOTDIR || error.err == ELOOP) {
        return std::unexpected(software_record_inconsistent_error(error.text()));
    }
    return step_failed(what, error);
}

Result<void> step_result(std::string_view what, const sys::SysResult<void>& result) {
    if (!result) return step_failed(what, result.error());
    return {};
}

// Each name is resolved below the same directory descriptor, so this describes renames within one
// directory only.
std::string rename_step(int dirfd, std::string_view from, std::string_view to) {
    return "cannot rename " + path_below(dirfd, from) + " to " + path_below(dirfd, to);
}

std::string step_on(std::string_view verb, int dirfd, std::string_view name) {
    return std::string(verb) + " " + path_below(dirfd, name);
}

}  // namespace vss::core::software
