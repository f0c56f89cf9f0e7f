#pragma once
// The one failure type of both command surfaces: a refusal with a wire code, or a failure
// of the provider's own built-in declaration.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"

namespace vss::core {

enum class ProviderErrorCode : std::uint8_t {
    adaptation_binding_missing = 0,
    adaptation_binding_mismatch,
    digest_mismatch,
    limit_exceeded,
    link_not_allowed,
    path_duplicate,
    path_escapes_target,
    path_not_relative,
    special_file_not_allowed,
    unsupported_bundle_format,
    unsupported_component_kind,
    unsupported_native_surface,
    unsupported_protocol_version,
    unsupported_operation,
    projection_profile_mismatch,
    unsupported_permission_profile,
    unsupported_platform,
    unsupported_architecture,
    recovery_required,
    stale,
    provider_unavailable,
};

inline constexpr std::size_t PROVIDER_ERROR_CODE_COUNT = 21;

std::string_view provider_error_code_name(ProviderErrorCode code);
ProviderErrorCode code_for_kind(ProviderErrorKind kind);

class WireRefusal {
public:
    enum class Form : std::uint8_t { refusal, declaration };

    static WireRefusal refusal(ProviderErrorCode code, std::string detail);
    static WireRefusal declaration(std::string text);

    Form form() const { return form_; }
    bool is_declaration() const { return form_ == Form::declaration; }
    // The refusal form's code; provider_unavailable for a declaration failure, which has
    // none of its own and is never sent as a refusal object.
    ProviderErrorCode code() const { return code_; }
    // The refusal's detail, or the declaration failure's inner text.
    const std::string& detail() const { return text_; }

    // "code: detail", or "provider declaration is invalid: text".
    std::string display() const;

    friend bool operator==(const WireRefusal&, const WireRefusal&) = default;

private:
    WireRefusal(Form form, ProviderErrorCode code, std::string text)
        : form_(form), code_(code), text_(std::move(text)) {}

    Form form_;
    ProviderErrorCode code_;
    std::string text_;
};

template <class T>
using WireResult = std::expected<T, WireRefusal>;

// Keeps the message, drops the source, maps the kind to its code.
WireRefusal refusal_from_provider_error(ProviderError error);

inline std::unexpected<WireRefusal> refuse(ProviderErrorCode code, std::string detail) {
    return std::unexpected(WireRefusal::refusal(code, std::move(detail)));
}

// Converts a Result's error at a command boundary.
template <class T>
WireResult<T> to_wire(Result<T> result) {
    if (!result) return std::unexpected(refusal_from_provider_error(std::move(result).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace vss::core
