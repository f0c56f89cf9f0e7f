#pragma once
// The internal error value of every operation below the two command surfaces, and the
// Result carrier that every fallible function returns.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vss::core {

// The number of each kind is its position; it is stable and never reordered.
enum class ProviderErrorKind : std::uint8_t {
    unsupported_operation = 0,
    unsupported_component_kind,
    unsupported_native_surface,
    unsupported_bundle_format,
    unsupported_protocol_version,
    projection_profile_mismatch,
    unsupported_permission_profile,
    unsupported_platform,
    unsupported_architecture,
    recovery_required,
    stale,
    invalid_target,
    lock_unavailable,
    state_unavailable,
    integrity_mismatch,
};

inline constexpr std::size_t PROVIDER_ERROR_KIND_COUNT = 15;

std::string_view provider_error_kind_name(ProviderErrorKind kind);

struct ProviderError {
    ProviderErrorKind kind;
    std::string message;
    // The lower-level cause, kept for diagnosis only: never printed, never sent.
    std::optional<std::string> source;

    // "kind: message"; the source is not part of the text.
    std::string display() const;
};

ProviderError make_error(ProviderErrorKind kind, std::string message,
                         std::optional<std::string> source = std::nullopt);

template <class T>
using Result = std::expected<T, ProviderError>;

inline std::unexpected<ProviderError> fail(ProviderErrorKind kind, std::string message,
                                           std::optional<std::string> source = std::nullopt) {
    return std::unexpected(make_error(kind, std::move(message), std::move(source)));
}

// Consumes an error raised while checking a decoded member and turns it into the text of
// a record decoding failure, which begins with the kind name.
std::string provider_error_to_string(ProviderError error);

}  // namespace vss::core

// Propagation, the same way everywhere: evaluate an expected-like expression, return its
// error from the enclosing function, otherwise yield its value (VSS_TRY) or nothing
// (VSS_TRY_VOID). The error converts to the enclosing function's error type through
// std::unexpected, so a ProviderError may leave a function returning a WireRefusal only
// where an explicit conversion exists.
#define VSS_CONCAT_INNER(a, b) a##b
#define VSS_CONCAT(a, b) VSS_CONCAT_INNER(a, b)

#define VSS_TRY_VOID(expr)                                         \
    do {                                                           \
        auto&& vss_try_result_ = (expr);                           \
        if (!vss_try_result_) {                                    \
            return std::unexpected(std::move(vss_try_result_).error()); \
        }                                                          \
    } while (false)

#define VSS_TRY_IMPL(var, decl, expr)                 \
    auto&& var = (expr);                              \
    if (!var) {                                       \
        return std::unexpected(std::move(var).error()); \
    }                                                 \
    decl = std::move(*var)

// Usage: VSS_TRY(auto value, compute());  VSS_TRY(std::string text, read());
#define VSS_TRY(decl, expr) VSS_TRY_IMPL(VSS_CONCAT(vss_try_, __LINE__), decl, expr)
