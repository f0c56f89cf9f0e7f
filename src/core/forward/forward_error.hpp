#pragma once
// The one refusal of everything the forward operation store does: the store, its rows,
// its change records, the observation of target files and the transaction directory.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::forward {

inline constexpr std::string_view FORWARD_CHANGED_MESSAGE =
    "forward configuration request, content or physical target changed; recovery requires the original request";

// recovery_required with FORWARD_CHANGED_MESSAGE and the cause, when there is one.
ProviderError forward_config_changed_error(std::optional<std::string> source = std::nullopt);

inline std::unexpected<ProviderError> forward_refusal(std::optional<std::string> source = std::nullopt) {
    return std::unexpected(forward_config_changed_error(std::move(source)));
}

// A failed system call: recovery_required, "cannot {step} {path}: {reason}", the step
// said for the call ("open", "create", "remove", "flush", ...) and the path as the call
// showed it. Nothing changed: what stopped the operation is named, not a change.
ProviderError forward_system_failure(const sys::SysError& error);

inline std::unexpected<ProviderError> forward_refusal(const sys::SysError& error) {
    return std::unexpected(forward_system_failure(error));
}

// A system call's result, its failure turned into the refusal.
template <class T>
Result<T> forward_sys(sys::SysResult<T> result) {
    if (!result) return forward_refusal(result.error());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// A statement's result, its database failure turned into the refusal with it as source;
// one the system refused below it (a file of the store that cannot be made or written)
// names that call, as forward_system_failure does.
template <class T>
Result<T> forward_sql(records::SqlResult<T> result) {
    if (!result && result.error().system) return forward_refusal(*result.error().system);
    if (!result) return forward_refusal(result.error().text());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace vss::core::forward
