/*
 * Converts the context of a forward operation to a JSON value and back, and is strict on the way
 * back. Decoding starts each record in record_members, which brings the object form and the array
 * form down to one list of member pointers in rule order; the decoders then pick members by
 * position. A rules table and the indexes used with it therefore have to change together. A
 * failure at any depth becomes an empty optional that the outer decoders pass up, so the caller
 * gets a complete context or none.
 */
#include "engine/forward/forward_context.hpp"

#include <array>
#include <limits>
#include <span>
#include <string_view>

namespace vss::engine {

namespace {

namespace json = core::json;

// Device comes first and inode second, without names, so decode_identity depends on this order:
// device 5 and inode 77 give [5, 77].
json::Value identity_value(const IdentityPair& identity) {
    json::Value pair = json::Value::array();
    pair.push(identity.device);
    pair.push(identity.inode);
    return pair;
}

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value observation_value(const Observation& observation) {
    json::Value parents = json::Value::object();
    for (const auto& [path, identity] : observation.parents) parents.insert(path, identity_value(identity));
    // Stays null when no file was observed; decode_observation reads that null back as an absent
    // file, not as an error.
    json::Value file = nullptr;
    if (observation.file) {
        file = json::make_object({{"identity", identity_value(observation.file->identity)},
                                  {"digest", observation.file->digest},
                                  {"length", observation.file->length},
                                  {"mode", observation.file->mode}});
    }
    return json::make_object({{"parents", std::move(parents)}, {"file", std::move(file)}});
}

// `required` matters only for the object form. The array form has to fill every position, optional
// ones included.
struct MemberRule {
    std::string_view name;
    bool required;
};

// The members of a record in declared order (null for an absent optional one), from its
// object or array form; none when the value is neither or breaks the rules.
template <std::size_t N>
std::optional<std::array<const json::Value*, N>> record_members(const json::Value& value,
                                                                const std::array<MemberRule, N>& rules) {
    // Static because its address is handed out in the result; a plain local would leave the caller
    // with a dangling pointer.
    static const json::Value NULL_VALUE;
    // Starts as all null pointers, and null means "not seen yet": both the repeat check and the
    // missing-member check below rely on it. The pointers lead into `value`, which must outlive
    // the result.
    std::array<const json::Value*, N> members{};
    if (const json::Array* array = value.as_array()) {
        // An array is never padded: for an observation [{}, null] is accepted and [{}] is not.
        // Names play no part here, and a null in a required place is left to that member's own
        // decoder.
        if (array->size() != N) return std::nullopt;
        for (std::size_t i = 0; i < N; ++i) members[i] = &(*array)[i];
        return members;
    }
    const json::Object* object = value.as_object();
    if (object == nullptr) return std::nullopt;
    for (const json::Member& member : *object) {
        std::size_t index = 0;
        while (index < N && rules[index].name != member.key) ++index;
        // Reaching N means the name is in no rule; a filled slot means the name came before. The
        // slot holds the address of the value, so a second "file" fails even when the first one
        // was null.
        if (index == N || members[index] != nullptr) return std::nullopt;
        members[index] = &member.value;
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (members[i] != nullptr) continue;
        if (rules[i].required) return std::nullopt;
        // From here on an omitted optional member and one written as null look the same to the
        // decoders.
        members[i] = &NULL_VALUE;
    }
    return members;
}

std::optional<std::uint64_t> decode_u64(const json::Value& value) {
    // Nothing is converted: a number held under another kind is refused instead of being cast.
    if (value.kind() != json::Kind::unsigned_integer) return std::nullopt;
    return value.unsigned_value();
}

std::optional<IdentityPair> decode_identity(const json::Value& value) {
    const json::Array* pair = value.as_array();
    // Checked before the two elements are indexed; a list of one or three elements is no identity.
    if (pair == nullptr || pair->size() != 2) return std::nullopt;
    std::optional<std::uint64_t> device = decode_u64((*pair)[0]);
    std::optional<std::uint64_t> inode = decode_u64((*pair)[1]);
    if (!device || !inode) return std::nullopt;
    return IdentityPair{*device, *inode};
}

std::optional<std::vector<std::string>> decode_texts(const json::Value& value) {
    const json::Array* array = value.as_array();
    if (array == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(array->size());
    for (const json::Value& element : *array) {
        // One element that is not a string fails the whole list. An empty array succeeds with an
        // empty list, which callers can tell from the failure.
        if (!element.is_string()) return std::nullopt;
        texts.push_back(*element.as_string());
    }
    return texts;
}

// A text, or none for null; false when the value is neither.
bool decode_optional_text(const json::Value& value, std::optional<std::string>& out) {
    // Leaves `out` untouched, so the caller has to pass an optional that is still empty;
    // decode_applied passes members of a fresh Applied.
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    out = *value.as_string();
    return true;
}

// An object of entries into a map ordered by name; a name given twice fails.
template <class Map, class Decode>
bool decode_map(const json::Object& object, Decode decode, Map& out) {
    for (const json::Member& entry : object) {
        auto decoded = decode(entry.value);
        // emplace does not overwrite, so its false result reveals a repeated key. Entries added
        // before a failure stay in `out`, and the callers drop the whole map in that case.
        if (!decoded || !out.emplace(entry.key, std::move(*decoded)).second) return false;
    }
    return true;
}

// decode_stamp reads these by position: 0 identity, 1 digest, 2 length, 3 mode.
constexpr std::array<MemberRule, 4> STAMP_RULES{
    {{"identity", true}, {"digest", true}, {"length", true}, {"mode", true}}};

std::optional<Stamp> decode_stamp(const json::Value& value) {
    auto members = record_members(value, STAMP_RULES);
    if (!members) return std::nullopt;
    std::optional<IdentityPair> identity = decode_identity(*(*members)[0]);
    std::optional<std::uint64_t> length = decode_u64(*(*members)[2]);
    std::optional<std::uint64_t> mode = decode_u64(*(*members)[3]);
    // The presence tests come first so that `*mode` is read only when it exists. The range test
    // must come before the cast to 32 bits: 4294967296 would otherwise turn into mode 0.
    if (!identity || !(*members)[1]->is_string() || !length || !mode ||
        *mode > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return Stamp{*identity, *(*members)[1]->as_string(), *length, static_cast<std::uint32_t>(*mode)};
}

constexpr std::array<MemberRule, 2> OBSERVATION_RULES{{{"parents", true}, {"file", false}}};

std::optional<Observation> decode_observation(const json::Value& value) {
    auto members = record_members(value, OBSERVATION_RULES);
    if (!members) return std::nullopt;
    const json::Object* parents = (*members)[0]->as_object();
    if (parents == nullptr) return std::nullopt;
    Observation observation;
    if (!decode_map(*parents, decode_identity, observation.parents)) return std::nullopt;
    // Null has to be told apart first, because decode_stamp answers none for a bad stamp and that
    // would read as "no file".
    if (!(*members)[1]->is_null()) {
        observation.file = decode_stamp(*(*members)[1]);
        if (!observation.file) return std::nullopt;
    }
    return observation;
}

// Row order ties in with decode_applied, which takes rows 4 and 8 as lists and the others as
// optional texts.
constexpr std::array<MemberRule, 9> APPLIED_RULES{{{"setup_id", false},
                                                   {"setup_definition_digest", false},
                                                   {"setup_version", false},
                                                   {"setup_version_passport_digest", false},
                                                   {"written_paths", true},
                                                   {"bundle_format", false},
                                                   {"bundle_digest", false},
                                                   {"artifact_digest", false},
                                                   {"component_refs", true}}};

std::optional<Applied> decode_applied(const json::Value& value) {
    auto members = record_members(value, APPLIED_RULES);
    if (!members) return std::nullopt;
    const auto& m = *members;
    Applied applied;
    // Entry i is the destination of row i in APPLIED_RULES. The null pointer holds the place of
    // row 4, written_paths, so that bundle_format stays at 5; the table stops at 7 because row 8
    // is a list too.
    std::optional<std::string>* texts[] = {&applied.setup_id,      &applied.setup_definition_digest,
                                           &applied.setup_version, &applied.setup_version_passport_digest,
                                           nullptr,                &applied.bundle_format,
                                           &applied.bundle_digest, &applied.artifact_digest};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        if (texts[i] != nullptr && !decode_optional_text(*m[i], *texts[i])) return std::nullopt;
    }
    auto written = decode_texts(*m[4]);
    auto components = decode_texts(*m[8]);
    if (!written || !components) return std::nullopt;
    applied.written_paths = std::move(*written);
    applied.component_refs = std::move(*components);
    return applied;
}

constexpr std::array<MemberRule, 4> CONTEXT_RULES{
    {{"written_fields", true}, {"ledger_before", true}, {"state_before", true}, {"applied", true}}};

}  // namespace

// The member names written here are spelled again in the rules tables. A name changed on one side
// only makes decoding fail, as an unknown member or a missing one.
json::Value encode_forward_context(const Context& context) {
    json::Value written = json::Value::object();
    for (const auto& [path, keys] : context.written_fields) written.insert(path, json::string_array(keys));
    const Applied& a = context.applied;
    json::Value applied = json::make_object({{"setup_id", optional_text(a.setup_id)},
                                             {"setup_definition_digest", optional_text(a.setup_definition_digest)},
                                             {"setup_version", optional_text(a.setup_version)},
                                             {"setup_version_passport_digest",
                                              optional_text(a.setup_version_passport_digest)},
                                             {"written_paths", json::string_array(a.written_paths)},
                                             {"bundle_format", optional_text(a.bundle_format)},
                                             {"bundle_digest", optional_text(a.bundle_digest)},
                                             {"artifact_digest", optional_text(a.artifact_digest)},
                                             {"component_refs", json::string_array(a.component_refs)}});
    return json::make_object({{"written_fields", std::move(written)},
                              {"ledger_before", observation_value(context.ledger_before)},
                              {"state_before", observation_value(context.state_before)},
                              {"applied", std::move(applied)}});
}

std::optional<Context> decode_forward_context(const json::Value& value) {
    auto members = record_members(value, CONTEXT_RULES);
    if (!members) return std::nullopt;
    const json::Object* written = (*members)[0]->as_object();
    if (written == nullptr) return std::nullopt;
    // Filled step by step but returned only after every part has decoded, so a half-read context
    // never leaves this function.
    Context context;
    if (!decode_map(*written, decode_texts, context.written_fields)) return std::nullopt;
    auto ledger = decode_observation(*(*members)[1]);
    auto state = decode_observation(*(*members)[2]);
    auto applied = decode_applied(*(*members)[3]);
    if (!ledger || !state || !applied) return std::nullopt;
    context.ledger_before = std::move(*ledger);
    context.state_before = std::move(*state);
    context.applied = std::move(*applied);
    return context;
}

}  // namespace vss::engine
