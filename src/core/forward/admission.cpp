/*
 * Checks the identity of one forward request, turns it into a stored record and back, and builds
 * answers from it. validate_admission judges the values, while encode_admission and
 * decode_admission go through the shared record helpers. Decoding checks only the record's shape
 * and types and does not call validate_admission, so digests, operation and scope of a decoded
 * value are still unjudged. The answers only copy fields and touch no store.
 */
#include "core/forward/admission.hpp"

#include <array>

#include "core/digest/sha256.hpp"
#include "core/forward/change_records.hpp"
#include "core/forward/forward_error.hpp"
#include "core/json/writer.hpp"

namespace vss::core::forward {

namespace {

constexpr std::size_t OPERATION_ID_LIMIT = 128;

// decode_admission reads the members by index, so this order, those indexes and the elements of an
// array-form record must change together.
constexpr std::array<RecordMember, 5> ADMISSION_MEMBERS = {
    {{"operation_id"}, {"plan_digest"}, {"operation"}, {"target_precondition_digest"}, {"target_scope", true}}};

// Bytes are compared with ASCII ranges, so the result does not depend on the locale, and any byte
// of a multi-byte UTF-8 character refuses the id.
bool valid_operation_id(std::string_view id) {
    if (id.empty() || id.size() > OPERATION_ID_LIMIT) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<void> validate_admission(const Admission& admission) {
    bool valid = valid_operation_id(admission.operation_id) && is_digest_text(admission.plan_digest) &&
                 is_digest_text(admission.target_precondition_digest) &&
                 (admission.operation == "install" || admission.operation == "replace" ||
                  admission.operation == "remove") &&
                 (!admission.target_scope || *admission.target_scope == "user_root" ||
                  *admission.target_scope == "project");
    if (!valid) return forward_refusal();
    return {};
}

// An absent scope is written as an explicit null, which decode_admission reads back as absent.
Result<std::string> encode_admission(const Admission& admission) {
    json::Value value = json::make_object({
        {"operation_id", admission.operation_id},
        {"plan_digest", admission.plan_digest},
        {"operation", admission.operation},
        {"target_precondition_digest", admission.target_precondition_digest},
        {"target_scope", admission.target_scope ? json::Value(*admission.target_scope) : json::Value()},
    });
    return encode_json_blob(value);
}

Result<Admission> decode_admission(std::string_view bytes) {
    VSS_TRY(json::Value value, parse_record(bytes));
    VSS_TRY(std::vector<const json::Value*> members, record_members(value, ADMISSION_MEMBERS));
    Admission admission;
    VSS_TRY(admission.operation_id, record_text(*members[0]));
    VSS_TRY(admission.plan_digest, record_text(*members[1]));
    VSS_TRY(admission.operation, record_text(*members[2]));
    VSS_TRY(admission.target_precondition_digest, record_text(*members[3]));
    if (!members[4]->is_null()) {
        VSS_TRY(std::string scope, record_text(*members[4]));
        admission.target_scope = std::move(scope);
    }
    return admission;
}

// The precondition digest goes out under another name, expected_target_digest, and the scope is
// left out.
json::Value forward_answer(std::string_view state, const Admission& admission) {
    return json::make_object({
        {"state", state},
        {"operation_id", admission.operation_id},
        {"operation", admission.operation},
        {"plan_digest", admission.plan_digest},
        {"expected_target_digest", admission.target_precondition_digest},
        {"configuration_changed", false},
    });
}

json::Value cancelled_answer(const Admission& admission) { return forward_answer("cancelled", admission); }

}  // namespace vss::core::forward
