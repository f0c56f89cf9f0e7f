/*
 * Keeps the record of which entries and neighbours were applied to a target, as JSON inside its
 * state directory. The file holds a list of states, newest first, and a state is looked up by the
 * digest of its entries rather than by its position. Writing puts the new state in front, carries
 * over at most one earlier state the caller names by identity, and replaces the whole file
 * durably. A missing or unrecognised record reads as holding no states, while a failed read is
 * passed on as an error to a lookup.
 */
#include "core/state/applied_files.hpp"

#include <algorithm>

#include "core/fs/confined_path.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/path.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/state/state_file.hpp"

namespace vss::core {

namespace {

constexpr std::uint64_t SCHEMA_VERSION = 1;

std::string record_path(const std::string& target, std::string_view state_dir_name) {
    return join_path(join_path(target, state_dir_name), APPLIED_FILES_FILE_NAME);
}

// Each entry becomes a three-element array in the order path, kind, detail; state_from_json reads
// by those positions, so both must change together.
json::Value state_to_json(const AppliedFiles& files) {
    json::Value entries = json::Value::array();
    for (const TreeEntry& entry : files.entries) {
        entries.push(json::Value(json::Array{json::lossy_utf8(entry.path), json::lossy_utf8(entry.kind),
                                             json::lossy_utf8(entry.detail)}));
    }
    json::Value neighbours = json::Value::array();
    for (const std::string& path : files.neighbours) neighbours.push(json::lossy_utf8(path));
    json::Value state = json::Value::object();
    state.insert("entries", std::move(entries));
    state.insert("neighbours", std::move(neighbours));
    return state;
}

// Null covers both a missing element and one that is not a string, so the caller needs a single
// check.
const std::string* text_at(const json::Array& items, std::size_t i) {
    return i < items.size() ? items[i].as_string() : nullptr;
}

// Strict about shape: both lists must be present, and one malformed item rejects the whole state
// instead of yielding a shorter list.
std::optional<AppliedFiles> state_from_json(const json::Value& value) {
    const json::Value* entries = value.find("entries");
    const json::Value* neighbours = value.find("neighbours");
    if (entries == nullptr || !entries->is_array() || neighbours == nullptr || !neighbours->is_array()) {
        return std::nullopt;
    }
    AppliedFiles files;
    for (const json::Value& item : *entries->as_array()) {
        const json::Array* fields = item.as_array();
        if (fields == nullptr || fields->size() != 3) return std::nullopt;
        const std::string* path = text_at(*fields, 0);
        const std::string* kind = text_at(*fields, 1);
        const std::string* detail = text_at(*fields, 2);
        if (path == nullptr || kind == nullptr || detail == nullptr) return std::nullopt;
        files.entries.push_back(TreeEntry{*path, *kind, *detail});
    }
    for (const json::Value& item : *neighbours->as_array()) {
        if (!item.is_string()) return std::nullopt;
        files.neighbours.push_back(*item.as_string());
    }
    // The order in the file is not relied on: entries come back sorted by path and neighbours by
    // their text.
    std::sort(files.entries.begin(), files.entries.end(),
              [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
    std::sort(files.neighbours.begin(), files.neighbours.end());
    return files;
}

// The states the file holds, newest first; none for content that is not such a record.
Result<std::vector<AppliedFiles>> read_states(const std::string& target, std::string_view state_dir_name) {
    const std::string path = record_path(target, state_dir_name);
    VSS_TRY(std::optional<CurrentFile> file, read_file_beneath(target, path, STATE_FILE_MAX_BYTES));
    std::vector<AppliedFiles> states;
    // No file yet is an ordinary empty result, not an error.
    if (!file) return states;
    json::ReadOptions options;
    // A repeated key would leave it unclear which value counts, so such content is refused and
    // reads as no states.
    options.duplicates = json::Duplicates::refuse;
    auto value = json::parse(file->content, options);
    const json::Value* schema = value ? value->find("schema_version") : nullptr;
    const json::Value* list = value ? value->find("states") : nullptr;
    if (schema == nullptr || schema->as_u64() != SCHEMA_VERSION || list == nullptr || !list->is_array()) return states;
    for (const json::Value& item : *list->as_array()) {
        auto state = state_from_json(item);
        // One bad state discards those already read too, so a partly valid record is never used.
        if (!state) return std::vector<AppliedFiles>{};
        states.push_back(std::move(*state));
    }
    return states;
}

// The identity covers the entries alone; neighbours do not affect the match.
bool describes(const AppliedFiles& files, const std::string& identity) { return tree_digest(files.entries) == identity; }

}  // namespace

Result<std::optional<AppliedFiles>> read_applied_files(const std::string& target, std::string_view state_dir_name,
                                                       const std::string& identity) {
    VSS_TRY(std::vector<AppliedFiles> states, read_states(target, state_dir_name));
    // If several states match, the newest wins because the list is searched from the front.
    for (AppliedFiles& state : states) {
        if (describes(state, identity)) return std::optional<AppliedFiles>(std::move(state));
    }
    return std::optional<AppliedFiles>();
}

Result<void> write_applied_files(const std::string& target, std::string_view state_dir_name,
                                 const AppliedFiles& files, const std::optional<std::string>& kept_identity) {
    json::Value states = json::Value::array();
    states.push(state_to_json(files));
    if (kept_identity) {
        // A record that cannot be read is of no use to keep: the new one replaces it.
        auto previous = read_states(target, state_dir_name);
        if (previous) {
            for (const AppliedFiles& state : *previous) {
                // With B and A on file, writing C while keeping B leaves C then B, and A is
                // dropped. When the kept state equals the new one it is not stored twice.
                if (describes(state, *kept_identity) && state != files) {
                    states.push(state_to_json(state));
                    break;
                }
            }
        }
    }
    json::Value record = json::Value::object();
    record.insert("schema_version", SCHEMA_VERSION);
    record.insert("states", std::move(states));
    VSS_TRY(std::string bytes, json::to_canonical(record));
    return replace_file_durably_beneath(target, record_path(target, state_dir_name), bytes);
}

}  // namespace vss::core
