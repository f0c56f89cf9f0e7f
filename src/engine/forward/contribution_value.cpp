/*
 * Reads pieces of configuration text into ContributionValue trees that can be compared and put
 * into a fixed text form. The format comes from the file name; parse_json_contribution then reads
 * the text and hands the parsed value, with the source spans of its values, to
 * convert_contribution_value. That conversion keeps numbers as they were spelled and enforces the
 * limits on depth and number of values. Texts and keys that break a rule all end in the same
 * refusal.
 */
#include "engine/forward/contribution_value.hpp"

#include <unordered_set>

#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"

namespace vss::engine {

namespace json = core::json;

// Every refusal in this file is made here, so a caller cannot tell from the code or the text which
// rule was broken.
std::unexpected<core::WireRefusal> binding_refusal() {
    return core::refuse(core::ProviderErrorCode::stale, std::string(FORWARD_BINDING_REFUSAL));
}

// Looks only at the last path component and its last dot, and is case-sensitive:
// "a/settings.local.jsonc" gives jsonc, "a/X.JSON" gives none. A path ending in a slash has an
// empty name and gives none.
std::optional<ContributionFormat> contribution_format(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 starts a hidden name, not an extension, so a file called ".json" has no
    // format.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view extension = name.substr(dot + 1);
    if (extension == "toml") return ContributionFormat::toml;
    if (extension == "json") return ContributionFormat::json;
    if (extension == "jsonc") return ContributionFormat::jsonc;
    return std::nullopt;
}

// json and jsonc share one parser id, so the id alone does not tell whether the text was read with
// the jsonc options.
std::string_view parser_id_of(ContributionFormat format) {
    return format == ContributionFormat::toml ? TOML_PARSER_ID : JSON_PARSER_ID;
}

core::WireResult<void> validate_ownership_key(std::string_view key) {
    // The length limit counts bytes, not characters. The UTF-8 check must come before the loop,
    // which relies on well-formed sequences.
    if (key.empty() || key.size() > CONTRIBUTION_MAX_KEY_BYTES || !json::is_valid_utf8(key)) {
        return binding_refusal();
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Unsigned, because a plain char may be negative and would then pass for a value below
        // 0x20. After C2 valid UTF-8 has a byte from 80 to BF, so testing only the upper bound is
        // enough: U+0085 (C2 85) is refused, U+00A0 (C2 A0) passes.
        const auto byte = static_cast<unsigned char>(key[i]);
        // U+0080 to U+009F are the only code points encoded as C2 80 to C2 9F.
        const bool c1_control = byte == 0xC2 && i + 1 < key.size() &&
                                static_cast<unsigned char>(key[i + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1_control) return binding_refusal();
    }
    return {};
}

// The result is a view of the same bytes, not a copy, so the caller's buffer must outlive it. An
// oversized text is refused before its UTF-8 is scanned.
core::WireResult<std::string_view> read_contribution_text(std::string_view bytes) {
    if (bytes.size() > CONTRIBUTION_MAX_TEXT_BYTES || !json::is_valid_utf8(bytes)) return binding_refusal();
    return bytes;
}

// Equality follows the source closely: numbers compare by spelling, so 1 and 1.0 differ, and
// members compare in order, so the same members in another order are unequal.
bool operator==(const ContributionValue& a, const ContributionValue& b) {
    return a.kind == b.kind && a.boolean == b.boolean && a.text == b.text && a.elements == b.elements &&
           a.members == b.members;
}

bool operator==(const ContributionMember& a, const ContributionMember& b) {
    return a.name == b.name && a.value == b.value;
}

// The pointer leads into the given vector and holds only until that vector is changed or
// destroyed.
const ContributionValue* find_contribution_member(const std::vector<ContributionMember>& members,
                                                  std::string_view key) {
    for (const ContributionMember& m : members) {
        if (m.name == key) return &m.value;
    }
    return nullptr;
}

namespace {

// Writes a kind letter, then a byte length before each text or an element count before each
// container, so neighbouring values cannot run together whatever characters they hold.
// {"a":[1,true]} becomes O1;1:aA2;I1:1B1.
void encode_value(const ContributionValue& value, std::string& out) {
    const auto text = [&out](std::string_view bytes) {
        out += std::to_string(bytes.size());
        out += ':';
        out += bytes;
    };
    switch (value.kind) {
        case ContributionValue::Kind::null: out += 'N'; return;
        case ContributionValue::Kind::boolean: out += value.boolean ? "B1" : "B0"; return;
        case ContributionValue::Kind::number:
            out += 'I';
            text(value.text);
            return;
        case ContributionValue::Kind::string:
            out += 'S';
            text(value.text);
            return;
        case ContributionValue::Kind::array:
            out += 'A' + std::to_string(value.elements.size()) + ';';
            for (const ContributionValue& element : value.elements) encode_value(element, out);
            return;
        case ContributionValue::Kind::object:
            out += 'O' + std::to_string(value.members.size()) + ';';
            for (const ContributionMember& member : value.members) {
                text(member.name);
                encode_value(member.value, out);
            }
            return;
    }
}

}  // namespace

std::string contribution_value_form(const ContributionValue& value) {
    std::string form;
    encode_value(value, form);
    return form;
}

namespace {

// Whether no name occurs twice among an object's members, by one pass over them (a file
// may hold thousands of root members).
bool unique_member_names(const std::vector<json::Member>& members) {
    if (members.size() < 2) return true;
    // The set holds views of the keys, not copies, which is valid because the members stay
    // unchanged during the pass.
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    for (const json::Member& member : members) {
        if (!seen.insert(member.key).second) return false;
    }
    return true;
}

}  // namespace

// Walks the tree parent first. count and span are shared by the whole recursion, while depth
// belongs to each call. Every value takes the next entry of spans, whose next member must equal
// the cursor once its children are done: in [1,[2]] the entries are 0 for the outer array, 1 for
// the number 1, 2 for the inner array and 3 for the number 2, and both arrays end at 4. source
// must be the text the spans were made from.
core::WireResult<ContributionValue> convert_contribution_value(const json::Value& value, std::size_t depth,
                                                               std::size_t& count, std::string_view source,
                                                               const std::vector<json::ValueSpan>& spans,
                                                               std::size_t& span, std::size_t max_values) {
    // Exactly max_values values and a depth of exactly CONTRIBUTION_MAX_DEPTH still pass; one more
    // of either is refused. The cursor is tested here because the next step indexes spans with it.
    if (++count > max_values || depth > CONTRIBUTION_MAX_DEPTH || span >= spans.size()) {
        return binding_refusal();
    }
    const json::ValueSpan here = spans[span];
    ++span;
    ContributionValue out;
    switch (value.kind()) {
        case json::Kind::null: break;
        case json::Kind::boolean:
            out.kind = ContributionValue::Kind::boolean;
            out.boolean = *value.as_bool();
            break;
        case json::Kind::unsigned_integer:
        case json::Kind::negative_integer:
        case json::Kind::floating:
            out.kind = ContributionValue::Kind::number;
            // Copies the number from the source instead of formatting the parsed value, so 1.50
            // stays 1.50 and no digit is lost to rounding.
            out.text = std::string(source.substr(here.begin, here.end - here.begin));
            break;
        case json::Kind::string:
            out.kind = ContributionValue::Kind::string;
            out.text = *value.as_string();
            break;
        case json::Kind::array:
            out.kind = ContributionValue::Kind::array;
            out.elements.reserve(value.as_array()->size());
            for (const json::Value& element : *value.as_array()) {
                VSS_TRY(ContributionValue converted,
                        convert_contribution_value(element, depth + 1, count, source, spans, span, max_values));
                out.elements.push_back(std::move(converted));
            }
            break;
        case json::Kind::object: {
            out.kind = ContributionValue::Kind::object;
            const std::vector<json::Member>& members = *value.as_object();
            // Refuses repeated names before any child is converted. The conversion makes this
            // check itself, so it holds whatever duplicate setting the value was read with.
            if (!unique_member_names(members)) return binding_refusal();
            out.members.reserve(members.size());
            for (const json::Member& member : members) {
                VSS_TRY(ContributionValue converted,
                        convert_contribution_value(member.value, depth + 1, count, source, spans, span, max_values));
                out.members.push_back(ContributionMember{member.key, std::move(converted)});
            }
            break;
        }
    }
    // Every value inside this one has been taken, so the spans stay in step.
    if (span != here.next) return binding_refusal();
    return out;
}

// Every format other than jsonc is read with the reader's default options, so a TOML text does not
// belong here.
core::WireResult<ContributionValue> parse_json_contribution(std::string_view text, ContributionFormat format,
                                                            std::size_t max_values) {
    json::ReadOptions options = format == ContributionFormat::jsonc ? json::jsonc_options() : json::ReadOptions{};
    // The reader stops at the same limits the conversion enforces, so a hostile text is
    // not read whole before it is refused. Its depth counts containers from 1 at the root;
    // the conversion counts values from 0 at the root.
    options.max_depth = CONTRIBUTION_MAX_DEPTH + 2;
    options.max_values = max_values;
    options.duplicates = json::Duplicates::refuse;
    // Filled by the parse through the pointer in options, so it must stay alive until the
    // conversion has used it.
    std::vector<json::ValueSpan> spans;
    options.value_spans = &spans;
    auto parsed = json::parse(text, options);
    if (!parsed) return binding_refusal();
    // Both counters start at 0 for each text, so the value limit applies per text and the first
    // span belongs to the root.
    std::size_t count = 0;
    std::size_t span = 0;
    VSS_TRY(ContributionValue root, convert_contribution_value(*parsed, 0, count, text, spans, span, max_values));
    // Only an object can be a contribution's root: texts such as [] or 3 parse and convert, but
    // are refused here.
    if (root.kind != ContributionValue::Kind::object) return binding_refusal();
    return root;
}

}  // namespace vss::engine
