/*
 * Converts operation records between structs and compact JSON, and checks that what was read makes
 * sense. Decoding and checking are separate: decode_operation_row and decode_operation_outcome
 * settle the shape, validate_operation_intent and check_outcome_matches_kind judge the values, and
 * neither pair calls the other. Intents are read through the field tables, while an Outcome is
 * read by hand and may come as an object or as an array. The inner decoders give detailed
 * messages, which the two row decoders replace with one record error.
 */
#include "core/software/operation_intent.hpp"

#include "core/digest/sha256.hpp"
#include "core/json/writer.hpp"
#include "core/records/software_store.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software {

namespace {

// The kinds that can be read back: intent_kind_from_name searches this list, so a kind known to
// intent_kind_name but left out here could be written and then not decoded.
constexpr std::array<IntentKind, 3> INTENT_KINDS = {IntentKind::install, IntentKind::update, IntentKind::remove};
constexpr std::uint64_t OUTCOME_FILES_LIMIT = 65536;

constexpr std::array<json::Field<SoftwareRequest>, 4> REQUEST_FIELDS = {
    json::field<&SoftwareRequest::binding>("binding"),
    json::field<&SoftwareRequest::command>("command"),
    json::field<&SoftwareRequest::version>("version"),
    json::field<&SoftwareRequest::kind>("kind"),
};

constexpr std::array<json::Field<PrefixAllocation>, 3> ALLOCATION_FIELDS = {
    json::field<&PrefixAllocation::parent>("parent"),
    json::field<&PrefixAllocation::leaf>("leaf"),
    json::field<&PrefixAllocation::stage>("stage"),
};

// Names the same members as encode_software_intent. A member added to one must be added to the
// other, or it will not survive being written and read back.
constexpr std::array<json::Field<Intent>, 9> INTENT_FIELDS = {
    json::field<&Intent::schema_version>("schema_version"),
    json::field<&Intent::intent>("intent"),
    json::field<&Intent::root_identity>("root_identity"),
    json::field<&Intent::control>("control"),
    json::field<&Intent::member>("member"),
    json::field<&Intent::bin_was_absent>("bin_was_absent"),
    json::field<&Intent::initial_digest>("initial_digest"),
    json::field<&Intent::outside_digest>("outside_digest"),
    json::field<&Intent::allocation>("allocation", json::Presence::optional),
};

std::optional<IntentKind> intent_kind_from_name(std::string_view name) {
    for (IntentKind kind : INTENT_KINDS) {
        if (intent_kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

json::Value allocation_value(const PrefixAllocation& allocation) {
    return json::make_object({{"parent", identity_value(allocation.parent)},
                              {"leaf", allocation.leaf},
                              {"stage", allocation.stage}});
}

json::Value request_value(const SoftwareRequest& request) {
    return json::make_object({{"binding", operation_reference_value(request.binding)},
                              {"command", request.command},
                              {"version", request.version},
                              {"kind", intent_kind_name(request.kind)}});
}

enum class OutcomeTag : std::uint8_t { cancelled, installed, removed };

json::Decoded<OutcomeTag> decode_outcome_tag(const json::Value& value) {
    const std::string* tag = value.as_string();
    if (tag == nullptr) return json::invalid_type(value, "an outcome kind");
    if (*tag == "cancelled") return OutcomeTag::cancelled;
    if (*tag == "installed") return OutcomeTag::installed;
    if (*tag == "removed") return OutcomeTag::removed;
    return std::unexpected("unknown variant `" + *tag + "`");
}

// The variant's one member, if it has one.
json::Decoded<Outcome> decode_outcome_member(OutcomeTag tag, const json::Value* member) {
    switch (tag) {
        case OutcomeTag::cancelled: return Outcome(OutcomeCancelled{});
        case OutcomeTag::installed: {
            // Only the object form can get here without a member; the array form has had its
            // length checked before.
            if (member == nullptr) return std::unexpected("missing field `files`");
            OutcomeInstalled installed;
            if (auto done = json::decode_into(*member, installed.files); !done) return std::unexpected(done.error());
            return Outcome(installed);
        }
        case OutcomeTag::removed: {
            if (member == nullptr) return std::unexpected("missing field `removed`");
            OutcomeRemoved removed;
            if (auto done = json::decode_into(*member, removed.removed); !done) return std::unexpected(done.error());
            return Outcome(removed);
        }
    }
    return std::unexpected("unknown variant");
}

// Asked only for installed and removed: decode_outcome_object returns before this call when the
// tag is cancelled.
std::string_view outcome_member_name(OutcomeTag tag) {
    return tag == OutcomeTag::installed ? "files" : tag == OutcomeTag::removed ? "removed" : "";
}

json::Decoded<Outcome> decode_outcome_object(const json::Object& object) {
    const json::Value* tag_value = nullptr;
    // `kind` may stand anywhere in the object and decides which other member is allowed, so one
    // pass finds it and a second judges the rest. This pass runs to the end to catch a second
    // `kind`.
    for (const json::Member& member : object) {
        if (member.key != "kind") continue;
        if (tag_value != nullptr) return std::unexpected("duplicate field `kind`");
        tag_value = &member.value;
    }
    if (tag_value == nullptr) return std::unexpected("missing field `kind`");
    auto tag = decode_outcome_tag(*tag_value);
    if (!tag) return std::unexpected(std::move(tag).error());
    // A cancelled outcome is complete with its tag; further members of the object are not looked
    // at.
    if (*tag == OutcomeTag::cancelled) return Outcome(OutcomeCancelled{});
    std::string_view name = outcome_member_name(*tag);
    const json::Value* found = nullptr;
    for (const json::Member& member : object) {
        if (member.key == "kind") continue;
        // `{"kind":"installed","files":3}` passes; an added `removed` is refused as unknown, a
        // second `files` as a duplicate.
        if (member.key != name) return std::unexpected("unknown field `" + member.key + "`");
        if (found != nullptr) return std::unexpected("duplicate field `" + member.key + "`");
        found = &member.value;
    }
    return decode_outcome_member(*tag, found);
}

json::Decoded<Outcome> decode_outcome_array(const json::Array& array) {
    if (array.empty()) return std::unexpected("invalid length 0, expected an outcome kind");
    auto tag = decode_outcome_tag(array.front());
    if (!tag) return std::unexpected(std::move(tag).error());
    // The tag counts as an element: `["cancelled"]` has length 1 and `["installed",3]` length 2.
    // Refusing other lengths also guarantees that array[1] exists when it is used below.
    std::size_t expected = *tag == OutcomeTag::cancelled ? 1 : 2;
    if (array.size() != expected) return std::unexpected("invalid length " + std::to_string(array.size()));
    return decode_outcome_member(*tag, expected == 2 ? &array[1] : nullptr);
}

// The records directory has a hidden name too and would pass the first two tests, so it is
// excluded by name.
bool is_control_name(std::string_view control) {
    return is_plain_name(control) && control.front() == '.' && control != records::SOFTWARE_METADATA_DIR_NAME;
}

}  // namespace

std::string_view intent_kind_name(IntentKind kind) {
    switch (kind) {
        case IntentKind::install: return "install";
        case IntentKind::update: return "update";
        case IntentKind::remove: return "remove";
    }
    return "install";
}

json::Decoded<void> decode_into(const json::Value& value, IntentKind& out) {
    const std::string* name = value.as_string();
    // Two spellings are read: the string `"update"` and an object with that single key and a null
    // value, `{"update":null}`. An object with two keys or a non-null value is refused as an
    // invalid type.
    if (const json::Object* object = value.as_object(); object != nullptr && object->size() == 1 &&
                                                         object->front().value.is_null()) {
        name = &object->front().key;
    }
    if (name == nullptr) return json::invalid_type(value, "enum IntentKind");
    std::optional<IntentKind> kind = intent_kind_from_name(*name);
    if (!kind) return std::unexpected("unknown variant `" + *name + "`");
    out = *kind;
    return {};
}

json::Decoded<void> decode_into(const json::Value& value, SoftwareRequest& out) {
    return json::read_record_into(value, "SoftwareRequest", REQUEST_FIELDS, out);
}

json::Decoded<void> decode_into(const json::Value& value, PrefixAllocation& out) {
    return json::read_record_into(value, "PrefixAllocation", ALLOCATION_FIELDS, out);
}

json::Decoded<void> decode_into(const json::Value& value, Intent& out) {
    return json::read_record_into(value, "Intent", INTENT_FIELDS, out);
}

// Shared by the intent and outcome decoders, so the caller cannot tell malformed text from a wrong
// field.
ProviderError operation_decode_error() { return software_record_inconsistent_error(); }

// `allocation` is written in every case, as a default-constructed json::Value when the intent has
// none.
std::string encode_software_intent(const Intent& intent) {
    return json::to_compact(json::make_object({
        {"schema_version", intent.schema_version},
        {"intent", request_value(intent.intent)},
        {"root_identity", identity_value(intent.root_identity)},
        {"control", intent.control},
        {"member", intent.member},
        {"bin_was_absent", intent.bin_was_absent},
        {"initial_digest", intent.initial_digest},
        {"outside_digest", intent.outside_digest},
        {"allocation", intent.allocation ? allocation_value(*intent.allocation) : json::Value()},
    }));
}

// Success says only that the text decoded into an Intent; names, digests and the schema version
// stay unchecked until validate_operation_intent.
Result<Intent> decode_operation_row(std::string_view bytes) {
    auto intent = json::decode_record_text<Intent>(bytes);
    if (!intent) return std::unexpected(operation_decode_error());
    return std::move(*intent);
}

Result<void> validate_operation_intent(const Intent& intent) {
    const SoftwareRequest& request = intent.intent;
    VSS_TRY_VOID(check_operation_reference(request.binding));
    if (!is_plain_name(request.command) || !is_plain_name(request.version)) return software_inconsistency_into();
    if (intent.allocation) {
        VSS_TRY_VOID(check_prefix_allocation(intent.allocation->leaf, intent.allocation->stage));
    }
    // Only schema version 1 is accepted, so a record with another version is refused even when all
    // its members decode.
    if (intent.schema_version != 1 || !is_control_name(intent.control) || !is_plain_relative_path(intent.member) ||
        !is_digest_text(intent.initial_digest) || !is_digest_text(intent.outside_digest)) {
        return software_inconsistency_into();
    }
    return {};
}

// Writes the object form only, although decode_operation_outcome reads the array form as well.
std::string encode_operation_outcome(const Outcome& outcome) {
    json::Value value;
    if (std::holds_alternative<OutcomeCancelled>(outcome)) {
        value = json::make_object({{"kind", "cancelled"}});
    } else if (const auto* installed = std::get_if<OutcomeInstalled>(&outcome)) {
        value = json::make_object({{"kind", "installed"}, {"files", installed->files}});
    } else {
        // This branch relies on there being no further alternative: std::get would throw on one.
        value = json::make_object({{"kind", "removed"}, {"removed", std::get<OutcomeRemoved>(outcome).removed}});
    }
    return json::to_compact(value);
}

Result<Outcome> decode_operation_outcome(std::string_view bytes) {
    auto root = json::parse_record_text(bytes);
    if (!root) return std::unexpected(operation_decode_error());
    // Stays an error unless the root is an object or an array, so a bare string such as
    // `"cancelled"` is refused.
    json::Decoded<Outcome> outcome = std::unexpected(std::string("expected an outcome"));
    if (const json::Object* object = root->as_object()) {
        outcome = decode_outcome_object(*object);
    } else if (const json::Array* array = root->as_array()) {
        outcome = decode_outcome_array(*array);
    }
    if (!outcome) return std::unexpected(operation_decode_error());
    return *outcome;
}

// An install can only end installed, an update installed or cancelled, a remove removed or
// cancelled. Any other pair is an inconsistency between the recorded intent and its outcome.
Result<void> check_outcome_matches_kind(IntentKind kind, const Outcome& outcome) {
    bool agrees = false;
    if (std::holds_alternative<OutcomeCancelled>(outcome)) {
        agrees = kind == IntentKind::update || kind == IntentKind::remove;
    } else if (const auto* installed = std::get_if<OutcomeInstalled>(&outcome)) {
        // The kind alone is not enough: the file count must lie in 1 to 65536, both included, so 0
        // and 65537 are refused.
        agrees = (kind == IntentKind::install || kind == IntentKind::update) && installed->files >= 1 &&
                 installed->files <= OUTCOME_FILES_LIMIT;
    } else {
        agrees = kind == IntentKind::remove;
    }
    if (!agrees) return software_inconsistency_into();
    return {};
}

}  // namespace vss::core::software
