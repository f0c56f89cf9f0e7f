#pragma once
// The identity of a forward request, as the forward operation store keeps it in the
// `admission` column of its operation, and the answers that admission, preparation and
// cancellation give.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"

namespace vss::core::forward {

struct Admission {
    std::string operation_id;                // 1 to 128 of [A-Za-z0-9_-]
    std::string plan_digest;                 // "sha256:" and 64 lower-case hex digits
    std::string operation;                   // "install", "replace" or "remove"
    std::string target_precondition_digest;  // as plan_digest
    std::optional<std::string> target_scope;  // "user_root" or "project"

    friend bool operator==(const Admission&, const Admission&) = default;
};

// The checks above in the order operation_id, plan_digest, target_precondition_digest,
// operation, target_scope; the first failure refuses (forward failure).
Result<void> validate_admission(const Admission& admission);

// {"operation_id":..,"plan_digest":..,"operation":..,"target_precondition_digest":..,
// "target_scope":..|null}, at most 8 MiB.
Result<std::string> encode_admission(const Admission& admission);
// The record reader rules of the store; target_scope may be missing or null.
Result<Admission> decode_admission(std::string_view bytes);

// {"state":<state>,"operation_id","operation","plan_digest","expected_target_digest",
//  "configuration_changed":false}
json::Value forward_answer(std::string_view state, const Admission& admission);
json::Value cancelled_answer(const Admission& admission);

}  // namespace vss::core::forward
