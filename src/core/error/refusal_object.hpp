#pragma once

#include "core/error/wire_refusal.hpp"
#include "core/json/value.hpp"

namespace vss::core {

// {"state":"refused","rejected":true,"reason":code,"detail":text}, members in that order.
json::Value refusal_object(const WireRefusal& refusal);

}  // namespace vss::core
