#pragma once
// The reference {id, digest} of a software operation: the binding of an operation's
// intent, and the "operation" member of the records an operation writes (null when none).
// The reader takes both members and nothing else; check_operation_reference tests the
// values.

#include <optional>
#include <string>

#include "core/error/provider_error.hpp"
#include "core/json/record_reader.hpp"
#include "core/json/value.hpp"

namespace vss::core::software {

struct OperationReference {
    std::string id;
    std::string digest;

    friend bool operator==(const OperationReference&, const OperationReference&) = default;
};

// {"id":…,"digest":…}
json::Value operation_reference_value(const OperationReference& reference);
// Appends {"id":…,"digest":…}.
void encode_id_digest(const OperationReference& reference, std::string& out);
// Adds the member "operation" holding the reference, or null when there is none.
void add_operation_member(json::Value& record, const std::optional<OperationReference>& reference);

json::Decoded<void> decode_into(const json::Value& value, OperationReference& out);

// The id is 1 to 256 bytes without a character below U+0020 or from U+007F to U+009F,
// and the digest is a digest text; otherwise the software inconsistency error.
Result<void> check_operation_reference(const OperationReference& reference);

// Both id and digest equal byte for byte.
bool same_operation_reference(const OperationReference& a, const OperationReference& b);

}  // namespace vss::core::software
