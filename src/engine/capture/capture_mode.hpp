#pragma once
// The capture mode "complete_native" and the native capture binding of a plan: the roots,
// exclusions and digest of the target's native coverage, and for a restore from a native
// slot the digest of the snapshot it lays back. Planning builds the binding; the apply
// builds it again under the lock and refuses when it moved.

#include <optional>
#include <string>
#include <string_view>

#include "core/backup/backup_layout.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/error/wire_refusal.hpp"
#include "protocol/plan/operation_kind.hpp"
#include "protocol/plan/plan.hpp"

namespace vss::engine {

inline constexpr std::string_view COMPLETE_NATIVE_CAPTURE_MODE = "complete_native";

// The binding, or none when no capture mode is named and no native slot is restored.
// Refusals: "capture-mode complete_native is supported only for native configuration
// mutations" (unsupported_operation; another mode, or another operation than install,
// replace, backup, remove and reset), "the saved native surface differs from this
// provider's declared coverage" (unsupported_native_surface); the slot choice and opening
// of a restore, and the snapshot's failures, converted.
core::WireResult<std::optional<protocol::NativeCapture>> check_capture_mode(
    const std::string& target, std::optional<core::TargetScope> scope, protocol::OperationKind operation,
    const std::optional<std::string>& capture_mode, const std::optional<std::string>& backup_ref,
    const core::BackupPool& pool);

// "invalid native capture binding" (stale), for a plan's native_capture member that does
// not decode; the decoding failure itself is not shown.
core::WireRefusal invalid_native_capture_error(std::string_view decoding_failure);

}  // namespace vss::engine
