/*
 * Renders a refusal as a JSON object; a declaration failure passed here would read as
 * provider_unavailable with its text.
 */
#include "core/error/refusal_object.hpp"

namespace vss::core {

json::Value refusal_object(const WireRefusal& refusal) {
    json::Value v = json::Value::object();
    v.insert("state", "refused");
    v.insert("rejected", true);
    v.insert("reason", provider_error_code_name(refusal.code()));
    v.insert("detail", refusal.detail());
    return v;
}

}  // namespace vss::core
