/*
 * Puts one root item of a setup's document into a TOML or JSON text shared with the user, takes
 * recorded keys out of it, and digests such an item for comparison. merge_structured_contribution
 * checks keys and text, then hands over to merge_toml or merge_json, which edit the text and hold
 * the result against what was meant before returning it. apply_structured_contribution stands in
 * front: it ties the request to the current content and the recorded keys before merging, and
 * settles the mode after. No state is kept between calls.
 */
#include "engine/forward/structured_merge.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/digest/sha256.hpp"
#include "core/forward/change_records.hpp"
#include "engine/forward/contribution_value.hpp"
#include "engine/forward/json_root_editor.hpp"
#include "engine/forward/toml_document.hpp"
#include "engine/forward/toml_splicer.hpp"

namespace vss::engine {

namespace {

core::WireResult<std::string> merge_toml(std::string_view current, const std::optional<DesiredContribution>& desired,
                                         const std::vector<std::string>& recorded) {
    // The current text must parse even when keys are merely withdrawn, since both the edit and the
    // check after it depend on its structure.
    if (!toml_document_parses(current)) return binding_refusal();
    std::optional<TomlOwnedItem> owned;
    std::string owned_key;
    if (desired) {
        VSS_TRY_VOID(validate_ownership_key(desired->owned_key));
        VSS_TRY(std::string_view text, read_contribution_text(desired->text));
        // The setup's document must hold the owned key as a table; a scalar under that name is
        // refused, as merge_json refuses anything but an object.
        if (!toml_document_parses(text) || !toml_root_item_is_table(text, desired->owned_key)) {
            return binding_refusal();
        }
        owned = TomlOwnedItem{desired->owned_key, text};
        // Kept as a string of its own because the check below takes a pointer to it, null when
        // there is nothing to put in.
        owned_key = std::string(desired->owned_key);
    }
    std::optional<std::string> result = splice_toml(current, recorded, owned);
    // The edited text is compared with the current one before it is returned. The test of result
    // comes first because the comparison dereferences it.
    if (!result || !toml_edit_matches(current, *result, recorded, owned ? &owned_key : nullptr,
                                      owned ? owned->desired : std::string_view())) {
        return binding_refusal();
    }
    return std::move(*result);
}

// What the edited root object must hold: the current members less the withdrawn ones,
// the owned member in place of an existing one of its name or after the last.
std::vector<ContributionMember> intended_members(std::vector<ContributionMember> members,
                                                 const std::vector<std::string>& withdrawn,
                                                 const std::optional<ContributionMember>& owned) {
    // Holds views into `withdrawn`, which outlives the set. With members a=1, b=1, c=1, withdrawn
    // a and b, and owned b=2, a goes, b is spared and then replaced, and the outcome is b=2, c=1;
    // with owned d=2 it is c=1, d=2.
    const std::unordered_set<std::string_view> listed(withdrawn.begin(), withdrawn.end());
    std::erase_if(members, [&](const ContributionMember& m) {
        // A recorded key that is also the owned one stays for now, so that its new value keeps the
        // old position instead of moving to the end.
        return listed.contains(m.name) && !(owned && owned->name == m.name);
    });
    if (!owned) return members;
    for (ContributionMember& m : members) {
        if (m.name == owned->name) {
            m.value = owned->value;
            return members;
        }
    }
    members.push_back(*owned);
    return members;
}

core::WireResult<std::string> merge_json(std::string_view current, ContributionFormat format,
                                         const std::optional<DesiredContribution>& desired,
                                         const std::vector<std::string>& recorded) {
    // Parsed before the edit and kept, since the expected members are built from it once the edit
    // is done.
    VSS_TRY(ContributionValue before, parse_json_contribution(current, format));
    std::optional<ContributionMember> owned;
    if (desired) {
        VSS_TRY_VOID(validate_ownership_key(desired->owned_key));
        VSS_TRY(std::string_view text, read_contribution_text(desired->text));
        VSS_TRY(ContributionValue document, parse_json_contribution(text, format));
        const ContributionValue* value = find_contribution_member(document.members, desired->owned_key);
        if (value == nullptr || value->kind != ContributionValue::Kind::object) return binding_refusal();
        // Copies the value, because `value` points into `document`, which ends with this block.
        owned = ContributionMember{std::string(desired->owned_key), *value};
    }
    std::optional<OwnedMember> edit;
    // Holds a pointer into `owned`, which must stay unchanged and alive until the edit is done.
    if (owned) edit = OwnedMember{owned->name, &owned->value};
    VSS_TRY(std::string result, edit_json_root(current, format, recorded, edit));
    // The result may hold the values of both inputs; its size bounds it.
    VSS_TRY_VOID(read_contribution_text(result));
    auto after = parse_json_contribution(result, format, UNBOUNDED_VALUES);
    // Vectors are compared, so the order of the members counts as well as their values. `before`
    // is used up here and must not be read afterwards.
    if (!after || after->members != intended_members(std::move(before.members), recorded, owned)) {
        return binding_refusal();
    }
    return result;
}

}  // namespace

core::WireResult<std::string> merge_structured_contribution(std::string_view path,
                                                            const std::optional<std::string_view>& current,
                                                            const std::optional<DesiredContribution>& desired,
                                                            const std::vector<std::string>& recorded_keys) {
    if (recorded_keys.size() > CONTRIBUTION_MAX_RECORDED_KEYS) return binding_refusal();
    // Every recorded key is checked, even one the file no longer holds, so a bad entry in the
    // record stops the merge before any text is edited.
    for (const std::string& key : recorded_keys) VSS_TRY_VOID(validate_ownership_key(key));
    const std::optional<ContributionFormat> format = contribution_format(path);
    if (!format) return binding_refusal();
    // A missing JSON file stands as an empty object over two lines, so that the file it
    // becomes is laid out one member per line.
    std::string_view text = *format == ContributionFormat::toml ? std::string_view() : std::string_view("{\n}");
    if (current) {
        VSS_TRY(std::string_view read, read_contribution_text(*current));
        text = read;
    }
    core::WireResult<std::string> merged = *format == ContributionFormat::toml
                                               ? merge_toml(text, desired, recorded_keys)
                                               : merge_json(text, *format, desired, recorded_keys);
    // A refusal is passed on before the text is read. The check that follows puts the end text
    // under the same bound as the inputs; merge_json has made it already, merge_toml has not.
    if (!merged) return merged;
    VSS_TRY_VOID(read_contribution_text(*merged));
    return merged;
}

bool contribution_host_parses(std::string_view path, std::string_view content) {
    // An extension without a format gives false, whatever the content.
    const std::optional<ContributionFormat> format = contribution_format(path);
    auto text = read_contribution_text(content);
    if (!format || !text) return false;
    if (*format == ContributionFormat::toml) return toml_document_parses(*text);
    return parse_json_contribution(*text, *format).has_value();
}

std::optional<std::string> owned_item_digest(std::string_view path, std::string_view content, std::string_view key) {
    const std::optional<ContributionFormat> format = contribution_format(path);
    auto text = read_contribution_text(content);
    if (!format || !text) return std::nullopt;
    std::optional<std::string> form;
    if (*format == ContributionFormat::toml) {
        form = toml_root_item_form(*text, key);
    } else if (auto document = parse_json_contribution(*text, *format)) {
        // The pointer leads into `document`, which lives to the end of this branch; the form is a
        // string of its own and outlasts it.
        if (const ContributionValue* value = find_contribution_member(document->members, key)) {
            form = contribution_value_form(*value);
        }
    }
    // Reached without a form both when the document does not parse and when the key is missing, so
    // a caller cannot tell the two apart from the result.
    if (!form) return std::nullopt;
    return core::sha256_digest_text(*form);
}

core::WireResult<ContributionFile> apply_structured_contribution(
    std::string_view path, const std::optional<ContributionFile>& current,
    const std::optional<ContributionFile>& desired, const protocol::Contribution& contribution,
    const std::optional<std::vector<std::string>>& recorded_keys, RecordedAs recorded) {
    VSS_TRY_VOID(validate_ownership_key(contribution.ownership_key));
    // Null stands for a missing file. An empty file has a digest like any other, so the two never
    // match each other.
    const core::json::Value host = current ? core::json::Value(core::sha256_digest_text(current->content))
                                           : core::json::Value(nullptr);
    const std::optional<ContributionFormat> format = contribution_format(path);
    if (!format || contribution.parser_id != parser_id_of(*format)) return binding_refusal();
    // Absence matches just a null digest, and a digest just an equal string; the type is tested
    // before the string is dereferenced. This stops a merge planned against content that has
    // changed since.
    const bool host_bound = host.is_null() ? contribution.host_digest.is_null()
                                           : contribution.host_digest.is_string() &&
                                                 *contribution.host_digest.as_string() == *host.as_string();
    if (!host_bound) return binding_refusal();
    // An empty key list counts as no record, the same as none at all.
    const bool keys_recorded = recorded_keys && !recorded_keys->empty();
    // An unrecorded path passes with or without keys, and a recorded one passes when keys are
    // known. What remains is a file owned whole, or one whose owned part is unknown, and merging
    // into either would guess at what belongs to the user.
    if (recorded != RecordedAs::unrecorded && !keys_recorded) {
        if (recorded == RecordedAs::written) return binding_refusal();
        // Only a forward remove, which keeps such a file as it is, gets past this.
        return core::refuse(core::ProviderErrorCode::stale,
                            std::string(path) +
                                " is recorded as written by this provider, but the record of what it owns in it is "
                                "lost; remove this setup with forward configuration, which keeps the file as it is, "
                                "then install again");
    }
    // The merge itself could do a plain withdrawal without a desired document, but this function
    // does not offer it.
    if (!desired) return binding_refusal();
    std::optional<std::string_view> current_text;
    if (current) current_text = current->content;
    VSS_TRY(std::string text,
            merge_structured_contribution(path, current_text,
                                          DesiredContribution{desired->content, contribution.ownership_key},
                                          keys_recorded ? *recorded_keys : std::vector<std::string>{}));
    // The result never has a permission bit the current file lacks: desired 0644 over a current
    // 0600 gives 0600. Modes with no bit in common, such as 0444 and 0200, give 0, which falls
    // below the accepted range and is refused.
    const std::uint32_t mode = current ? (desired->mode & current->mode) : desired->mode;
    VSS_TRY(core::forward::ChangeContent content, core::to_wire(core::forward::make_change_content(std::move(text), mode)));
    return ContributionFile{content.content(), content.mode()};
}

}  // namespace vss::engine
