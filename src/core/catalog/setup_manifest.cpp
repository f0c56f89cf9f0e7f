/*
 * Turns the text of a manifest into a SetupManifest in two stages: the JSON is parsed into a tree,
 * then the wanted members are picked out by name and copied into typed fields. named_members hands
 * back pointers into that tree, null for a missing member, and the readers decide whether null is
 * an error or leaves the field as it was. The first failure ends the decoding with a text, so a
 * partly filled manifest never reaches the caller.
 */
#include "core/catalog/setup_manifest.hpp"

#include <array>
#include <limits>

#include "core/error/provider_error.hpp"
#include "core/json/reader.hpp"

namespace vss::core {

namespace {

using json::Value;

using DecodeResult = std::expected<void, std::string>;

std::unexpected<std::string> decode_error(std::string text) { return std::unexpected(std::move(text)); }

// The members of an object by name, each at most once; members of other names are
// passed over.
template <std::size_t N>
std::expected<std::array<const Value*, N>, std::string> named_members(const Value& value, std::string_view what,
                                                                      const std::array<std::string_view, N>& names) {
    const json::Object* object = value.as_object();
    if (!object) return decode_error(std::string(what) + " is not an object");
    // The braces set every slot to null, the mark of a member not seen that the duplicate test and
    // the readers rely on.
    std::array<const Value*, N> found{};
    for (const json::Member& member : *object) {
        for (std::size_t i = 0; i < N; ++i) {
            if (member.key != names[i]) continue;
            // A slot counts as filled even when the member's value is JSON null, so an id given as
            // null and then as a string is still a duplicate.
            if (found[i]) return decode_error("duplicate field `" + member.key + "` in " + std::string(what));
            found[i] = &member.value;
        }
    }
    return found;
}

DecodeResult read_text(const Value* value, std::string_view name, std::string& out) {
    if (!value) return decode_error("missing field `" + std::string(name) + "`");
    const std::string* text = value->as_string();
    if (!text) return decode_error("invalid type of `" + std::string(name) + "`: expected a string");
    out = *text;
    return {};
}

DecodeResult read_optional_text(const Value* value, std::string_view name, std::optional<std::string>& out) {
    // An absent member and a JSON null both leave out unset; the pointer test comes first because
    // is_null is called through it.
    if (!value || value->is_null()) return {};
    std::string text;
    VSS_TRY_VOID(read_text(value, name, text));
    out = std::move(text);
    return {};
}

DecodeResult read_texts(const Value* value, std::string_view name, std::vector<std::string>& out) {
    // Only absence passes here; a JSON null goes on to the array test like any other value.
    if (!value) return {};
    const json::Array* array = value->as_array();
    if (!array) return decode_error("invalid type of `" + std::string(name) + "`: expected a list");
    for (const Value& element : *array) {
        const std::string* text = element.as_string();
        if (!text) return decode_error("invalid type of an element of `" + std::string(name) + "`: expected a string");
        out.push_back(*text);
    }
    return {};
}

DecodeResult read_component_ref(const Value& value, CatalogComponentRef& out) {
    static constexpr std::array<std::string_view, 4> NAMES = {"stable_id", "version", "passport_digest",
                                                               "adaptation_id"};
    VSS_TRY(auto members, named_members(value, "a component reference", NAMES));
    // The indexes follow the order of NAMES; reordering that table alone would put texts into the
    // wrong fields.
    VSS_TRY_VOID(read_text(members[0], NAMES[0], out.stable_id));
    VSS_TRY_VOID(read_text(members[1], NAMES[1], out.version));
    VSS_TRY_VOID(read_text(members[2], NAMES[2], out.passport_digest));
    return read_text(members[3], NAMES[3], out.adaptation_id);
}

}  // namespace

std::expected<SetupManifest, std::string> decode_setup_manifest(std::string_view bytes) {
    auto parsed = json::parse(bytes);
    if (!parsed) return decode_error(parsed.error().message);
    static constexpr std::array<std::string_view, 8> NAMES = {
        "schema_version", "id", "description", "sources", "setup_stable_id", "setup_version",
        "setup_passport_digest", "component_refs",
    };
    // These pointers lead into parsed, which has to stay alive until the last field is copied.
    VSS_TRY(auto members, named_members(*parsed, "the manifest", NAMES));
    SetupManifest manifest;
    if (!members[0]) return decode_error("missing field `schema_version`");
    auto schema = members[0]->as_u64();
    // The range test has to precede the narrowing cast: 4294967295 is accepted, while 4294967296
    // would wrap to 0.
    if (!members[0]->is_integer() || !schema || *schema > std::numeric_limits<std::uint32_t>::max()) {
        return decode_error("invalid type of `schema_version`: expected an unsigned 32-bit integer");
    }
    manifest.schema_version = static_cast<std::uint32_t>(*schema);
    VSS_TRY_VOID(read_text(members[1], NAMES[1], manifest.id));
    VSS_TRY_VOID(read_text(members[2], NAMES[2], manifest.description));
    VSS_TRY_VOID(read_texts(members[3], NAMES[3], manifest.sources));
    VSS_TRY_VOID(read_optional_text(members[4], NAMES[4], manifest.setup_stable_id));
    VSS_TRY_VOID(read_optional_text(members[5], NAMES[5], manifest.setup_version));
    VSS_TRY_VOID(read_optional_text(members[6], NAMES[6], manifest.setup_passport_digest));
    if (const Value* refs = members[7]) {
        const json::Array* array = refs->as_array();
        if (!array) return decode_error("invalid type of `component_refs`: expected a list");
        for (const Value& element : *array) {
            // The entry is appended first and filled in place; if that fails, the half-read entry
            // goes away with the local manifest.
            VSS_TRY_VOID(read_component_ref(element, manifest.component_refs.emplace_back()));
        }
    }
    return manifest;
}

}  // namespace vss::core
