/*
 * Gives provider errors their names and text form, taking each name from a table indexed by the
 * kind's number.
 */
#include "core/error/provider_error.hpp"

#include <array>

namespace vss::core {

namespace {
// Rows follow the enumerators of ProviderErrorKind one for one. A surplus row fails to compile,
// but a forgotten one leaves an empty name at the end, and swapped rows compile unnoticed.
constexpr std::array<std::string_view, PROVIDER_ERROR_KIND_COUNT> KIND_NAMES = {
    "unsupported_operation",
    "unsupported_component_kind",
    "unsupported_native_surface",
    "unsupported_bundle_format",
    "unsupported_protocol_version",
    "projection_profile_mismatch",
    "unsupported_permission_profile",
    "unsupported_platform",
    "unsupported_architecture",
    "recovery_required",
    "stale",
    "invalid_target",
    "lock_unavailable",
    "state_unavailable",
    "integrity_mismatch",
};
}  // namespace

std::string_view provider_error_kind_name(ProviderErrorKind kind) {
    // The kind must be a declared enumerator, as its number is the index: stale is 10 and gives
    // "stale".
    return KIND_NAMES[static_cast<std::size_t>(kind)];
}

std::string ProviderError::display() const {
    std::string text(provider_error_kind_name(kind));
    text += ": ";
    text += message;
    return text;
}

ProviderError make_error(ProviderErrorKind kind, std::string message,
                         std::optional<std::string> source) {
    return ProviderError{kind, std::move(message), std::move(source)};
}

std::string provider_error_to_string(ProviderError error) { return error.display(); }

}  // namespace vss::core
