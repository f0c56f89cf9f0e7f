#include "engine/forward/managed_writes.hpp"

#include <algorithm>

#include "core/fs/confined_path.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "engine/forward/json_members.hpp"
#include "engine/forward/managed_removal.hpp"
#include "engine/forward/written_fields.hpp"
#include "engine/region/instruction_region.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;
using core::to_wire;

std::unexpected<core::WireRefusal> unavailable(std::string detail) {
    return core::refuse(ProviderErrorCode::provider_unavailable, std::move(detail));
}

bool equals_json_ignoring_case(std::string_view extension) {
    if (extension.size() != 4) return false;
    constexpr std::string_view json = "json";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = extension[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != json[i]) return false;
    }
    return true;
}

// The current content of a JSON file a key-level edit is about to change, or none.
core::WireResult<std::optional<core::CurrentFile>> read_current_json(const std::string& root, const std::string& path) {
    return to_wire(core::read_file_beneath(root, path, MAX_MANAGED_JSON_BYTES));
}

// The new content of a key-level write of a JSON path: the desired members set into the
// current object, or the desired bytes whole when either side is not an object.
core::WireResult<std::string> merge_into_current(const std::string& root, const std::string& path,
                                                 std::string_view desired) {
    VSS_TRY(auto current, read_current_json(root, path));
    if (!current) return std::string(desired);
    ParsedJsonMembers merged = parse_json_members(current->content);
    if (merged.shape == JsonShape::not_json) {
        return unavailable(path + " does not parse as JSON; refused rather than overwriting it whole");
    }
    if (merged.shape == JsonShape::not_object) return std::string(desired);
    ParsedJsonMembers wanted = parse_json_members(desired);
    if (wanted.shape != JsonShape::object) return std::string(desired);
    for (JsonMember& member : wanted.members.members) merged.members.set(std::move(member));
    return to_wire(encode_json_members(merged.members, path));
}

// The setup's instruction text with the current file's managed region carried over.
core::WireResult<std::string> merge_instruction_file(const std::string& path, std::string_view content) {
    VSS_TRY(InstructionSurface surface, read_instruction_surface(path));
    if (!core::json::is_valid_utf8(content)) {
        return unavailable("instruction surface " + path + " is not UTF-8: the text is not valid UTF-8");
    }
    if (!region_is_well_formed(content)) return unavailable("instruction surface " + path + " has ambiguous markers");
    return merge_instruction_region(surface.text, content);
}

// Removes the recorded members of a key-level JSON file. False when the withdrawal is not
// done by this and goes on as a whole-path withdrawal: the ledger has no entry for the
// path, so the setup wrote the file whole. An entry, even an empty one, means the file is
// shared: only the listed members go, and the file only when one of them went and none is
// left, so a setup's empty object never takes the user's file with it.
core::WireResult<bool> withdraw_recorded_members(const std::string& root, const std::string& relative,
                                                 const std::string& path) {
    VSS_TRY(WrittenFields ledger, to_wire(read_written_fields(root)));
    auto entry = ledger.find(relative);
    if (entry == ledger.end()) return false;
    VSS_TRY(auto current, read_current_json(root, path));
    if (!current) {
        VSS_TRY_VOID(to_wire(forget_written_fields(root, relative)));
        return true;
    }
    ParsedJsonMembers parsed = parse_json_members(current->content);
    if (parsed.shape != JsonShape::object) {
        return unavailable(path + " does not parse as a JSON object; refused rather than removing it whole");
    }
    std::size_t removed = 0;
    for (const std::string& name : entry->second) removed += parsed.members.swap_remove(name) ? 1 : 0;
    if (removed > 0 && parsed.members.members.empty()) {
        VSS_TRY_VOID(to_wire(remove_entry_synced(path, root)));
    } else {
        VSS_TRY(std::string bytes, to_wire(encode_json_members(parsed.members, path)));
        VSS_TRY_VOID(to_wire(core::replace_file_durably_beneath(root, path, bytes)));
    }
    VSS_TRY_VOID(to_wire(forget_written_fields(root, relative)));
    return true;
}

}  // namespace

bool is_json_path(std::string_view relative) {
    auto name = core::file_name(relative);
    if (!name) return false;
    const std::size_t dot = name->rfind('.');
    return dot != std::string::npos && dot > 0 && equals_json_ignoring_case(std::string_view(*name).substr(dot + 1));
}

core::WireResult<void> check_desired_json(std::string_view relative, std::string_view desired) {
    if (!is_json_path(relative) || parse_json_members(desired).shape != JsonShape::not_json) return {};
    return unavailable("the setup's " + std::string(relative) +
                       " does not parse as JSON here; refused rather than writing it over the file whole");
}

core::WireResult<void> withdraw_dropped_members(const std::string& root, const std::string& relative,
                                                std::string_view desired) {
    ParsedJsonMembers wanted = parse_json_members(desired);
    if (wanted.shape != JsonShape::object) return {};
    VSS_TRY(WrittenFields ledger, to_wire(read_written_fields(root)));
    auto entry = ledger.find(relative);
    if (entry == ledger.end()) return {};
    const std::vector<std::string> keys = wanted.members.keys();
    std::vector<std::string> dropped;
    for (const std::string& name : entry->second) {
        if (std::find(keys.begin(), keys.end(), name) == keys.end()) dropped.push_back(name);
    }
    if (dropped.empty()) return {};
    const std::string path = core::join_path(root, relative);
    VSS_TRY(auto current, read_current_json(root, path));
    if (!current) return {};
    ParsedJsonMembers parsed = parse_json_members(current->content);
    if (parsed.shape != JsonShape::object) return {};
    bool removed = false;
    for (const std::string& name : dropped) removed = parsed.members.swap_remove(name) || removed;
    if (!removed) return {};
    VSS_TRY(std::string bytes, to_wire(encode_json_members(parsed.members, path)));
    return to_wire(core::replace_file_durably_beneath(root, path, bytes));
}

core::WireResult<void> write_managed_file(const std::string& root, const std::string& relative,
                                          std::string_view desired, bool key_level, core::FileMode mode,
                                          core::WriteBatch* batch) {
    const std::string path = core::join_path(root, relative);
    std::string content(desired);
    if (key_level && is_json_path(relative)) {
        VSS_TRY_VOID(check_desired_json(relative, desired));
        VSS_TRY(content, merge_into_current(root, path, desired));
    }
    if (relative == INSTRUCTION_PATH) {
        VSS_TRY(content, merge_instruction_file(path, content));
    }
    if (key_level) {
        // The ledger names what the caller's own bytes hold, and is written before the file.
        ParsedJsonMembers written = parse_json_members(desired);
        if (written.shape == JsonShape::object) {
            VSS_TRY_VOID(to_wire(record_written_fields(root, relative, written.members.keys())));
        }
    }
    return to_wire(core::replace_file_durably_beneath(root, path, content, mode, batch));
}

core::WireResult<void> withdraw_managed_file(const std::string& root, const std::string& relative, bool key_level,
                                             core::WriteBatch* batch) {
    const std::string path = core::join_path(root, relative);
    if (key_level && is_json_path(relative)) {
        VSS_TRY(bool done, withdraw_recorded_members(root, relative, path));
        if (done) return {};
    } else if (key_level) {
        VSS_TRY_VOID(to_wire(forget_written_fields(root, relative)));
    }
    if (relative == INSTRUCTION_PATH) {
        VSS_TRY(InstructionSurface surface, read_instruction_surface(path));
        if (auto kept = detach_region_text(surface.text)) {
            return to_wire(core::replace_file_durably_beneath(root, path, *kept));
        }
    }
    return to_wire(remove_managed_tree(path, root, batch));
}

}  // namespace vss::engine
