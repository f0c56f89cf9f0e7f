/*
 * Carries internal errors over to the codes of the command surfaces. A ProviderError enters
 * through refusal_from_provider_error, which maps its kind with code_for_kind and moves its
 * message into a WireRefusal. The two static factories fix the form, and display later picks its
 * prefix by that form.
 */
#include "core/error/wire_refusal.hpp"

#include <array>

namespace vss::core {

namespace {
// Indexed by the code's number, which is not the number of the like-named ProviderErrorKind: stale
// is 19 here and 10 there. Converting between the two therefore goes through code_for_kind, not a
// cast.
constexpr std::array<std::string_view, PROVIDER_ERROR_CODE_COUNT> CODE_NAMES = {
    "adaptation_binding_missing",
    "adaptation_binding_mismatch",
    "digest_mismatch",
    "limit_exceeded",
    "link_not_allowed",
    "path_duplicate",
    "path_escapes_target",
    "path_not_relative",
    "special_file_not_allowed",
    "unsupported_bundle_format",
    "unsupported_component_kind",
    "unsupported_native_surface",
    "unsupported_protocol_version",
    "unsupported_operation",
    "projection_profile_mismatch",
    "unsupported_permission_profile",
    "unsupported_platform",
    "unsupported_architecture",
    "recovery_required",
    "stale",
    "provider_unavailable",
};
}  // namespace

std::string_view provider_error_code_name(ProviderErrorCode code) {
    return CODE_NAMES[static_cast<std::size_t>(code)];
}

ProviderErrorCode code_for_kind(ProviderErrorKind kind) {
    using K = ProviderErrorKind;
    using C = ProviderErrorCode;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a newly added kind.
    switch (kind) {
        case K::unsupported_operation: return C::unsupported_operation;
        case K::unsupported_component_kind: return C::unsupported_component_kind;
        case K::unsupported_native_surface: return C::unsupported_native_surface;
        case K::unsupported_bundle_format: return C::unsupported_bundle_format;
        case K::unsupported_protocol_version: return C::unsupported_protocol_version;
        case K::projection_profile_mismatch: return C::projection_profile_mismatch;
        case K::unsupported_permission_profile: return C::unsupported_permission_profile;
        case K::unsupported_platform: return C::unsupported_platform;
        case K::unsupported_architecture: return C::unsupported_architecture;
        case K::recovery_required: return C::recovery_required;
        case K::stale: return C::stale;
        case K::invalid_target:
        case K::lock_unavailable:
        // Three kinds share this code, so the kind cannot be recovered from it; only the message
        // still tells them apart.
        case K::state_unavailable: return C::provider_unavailable;
        case K::integrity_mismatch: return C::digest_mismatch;
    }
    // Reached only by a value that is none of the enumerators.
    return C::provider_unavailable;
}

WireRefusal WireRefusal::refusal(ProviderErrorCode code, std::string detail) {
    return WireRefusal(Form::refusal, code, std::move(detail));
}

WireRefusal WireRefusal::declaration(std::string text) {
    // The code only fills the field: display ignores it for this form, though operator== still
    // compares it.
    return WireRefusal(Form::declaration, ProviderErrorCode::provider_unavailable, std::move(text));
}

std::string WireRefusal::display() const {
    std::string out;
    if (form_ == Form::declaration) {
        out = "provider declaration is invalid: ";
    } else {
        out = provider_error_code_name(code_);
        out += ": ";
    }
    out += text_;
    return out;
}

WireRefusal refusal_from_provider_error(ProviderError error) {
    // An invalid_target error with message "m" ends up displayed as "provider_unavailable: m".
    return WireRefusal::refusal(code_for_kind(error.kind), std::move(error.message));
}

}  // namespace vss::core
