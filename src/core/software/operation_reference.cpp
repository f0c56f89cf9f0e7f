/*
 * Builds, reads and checks the id and digest pair that ties records to an operation. Decoding
 * tests the shape alone, so a decoded reference still has to pass check_operation_reference before
 * its values are relied on. The writers share one value builder, so the appended text and the
 * record member have the same form.
 */
#include "core/software/operation_reference.hpp"

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

constexpr std::size_t OPERATION_ID_LIMIT = 256;

constexpr std::array<json::Field<OperationReference>, 2> REFERENCE_FIELDS = {
    json::field<&OperationReference::id>("id"),
    json::field<&OperationReference::digest>("digest"),
};

// U+0000 to U+001F and U+007F; U+0080 to U+009F are the two bytes C2 80 to C2 9F.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // The second byte alone decides nothing: U+0085 (C2 85) is refused, while U+00A0 (C2 A0)
        // and U+00C0 (C3 80) pass. A C2 that ends the text is let through, as UTF-8 validity is
        // not tested here.
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

json::Value operation_reference_value(const OperationReference& reference) {
    return json::make_object({{"id", reference.id}, {"digest", reference.digest}});
}

void encode_id_digest(const OperationReference& reference, std::string& out) {
    json::write_compact(operation_reference_value(reference), out);
}

void add_operation_member(json::Value& record, const std::optional<OperationReference>& reference) {
    record.insert("operation", reference ? operation_reference_value(*reference) : json::Value());
}

json::Decoded<void> decode_into(const json::Value& value, OperationReference& out) {
    return json::read_record_into(value, "OperationReference", REFERENCE_FIELDS, out);
}

Result<void> check_operation_reference(const OperationReference& reference) {
    // The limit counts bytes, not characters: 128 two-byte characters fill it, and one more is
    // refused.
    if (reference.id.empty() || reference.id.size() > OPERATION_ID_LIMIT || has_control_character(reference.id) ||
        !is_digest_text(reference.digest)) {
        return software_inconsistency_into();
    }
    return {};
}

bool same_operation_reference(const OperationReference& a, const OperationReference& b) {
    return a.id == b.id && a.digest == b.digest;
}

}  // namespace vss::core::software
