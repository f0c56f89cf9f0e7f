/*
 * Joins two records kept in a target, the written paths of the provider state and the key lists of
 * the ledger, into one list telling how much of each path is owned, and streams that list as JSON.
 * load_recorded_ownership reads the ledger strictly, holds the state against it, then walks the
 * sorted paths and takes key lists out of the ledger as it goes; a doubt at any step ends in no
 * answer. load_forward_ownership turns that into a refusal, trying the more telling one first.
 * Nothing is kept between calls: the ledger is read again where it is needed.
 */
#include "engine/forward/contribution_value.hpp"
#include "engine/forward/recorded_ownership.hpp"

#include <algorithm>
#include <map>

#include "core/fs/path.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/state/recorded_target_file.hpp"
#include "engine/forward/written_fields.hpp"

namespace vss::engine {

namespace {

using Ledger = std::map<std::string, std::vector<std::string>, std::less<>>;

// U+007F to U+009F: DEL and the C1 controls, which in UTF-8 are 0x7F and 0xC2 0x80..0x9F.
bool has_del_or_c1_control(std::string_view text) {
    // In valid UTF-8 neither 0x7F nor 0xC2 occurs inside another character, so a plain byte scan
    // cannot misread one. 0xC2 0x85 is found, while 0xC2 0xA0 (no-break space) and 0xC3 0xA9 pass.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool has_c0_control(std::string_view text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative, and
    // every non-ASCII name would count as holding a control.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Accepts a relative path with plain names between its slashes, so joining it to the root cannot
// climb out by "..". "/a", "a//b" and "a/" fail alike, through an empty segment.
bool is_recorded_path(std::string_view path) {
    if (path.empty() || path.size() > OWNERSHIP_MAX_PATH_BYTES) return false;
    if (has_c0_control(path) || has_del_or_c1_control(path)) return false;
    if (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // For the last segment the length is npos, which takes the rest: "a/bc" gives "a" from 0,
        // then "bc" from 2.
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment.size() > OWNERSHIP_MAX_SEGMENT_BYTES || segment == "." || segment == "..") {
            return false;
        }
        // Tested after the segment is judged, so the last one is checked too. With a trailing
        // slash, start equals the size on the next round and the segment is empty.
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_ownership_key(std::string_view key) {
    return !key.empty() && key.size() <= OWNERSHIP_MAX_KEY_BYTES && !has_c0_control(key) &&
           !has_del_or_c1_control(key);
}

// The parser of a contribution, by the exact extension of the path's final component.
std::optional<std::string> contribution_parser(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // Case counts, and a leading dot is enough: ".json" gives "json/1", "a.JSON" gives no parser.
    const std::string_view extension = name.substr(dot + 1);
    if (extension == "json" || extension == "jsonc") return "json/1";
    if (extension == "toml") return "toml/1";
    return std::nullopt;
}

// The ledger as written, read strictly: one object of string arrays, no path twice, at
// most OWNERSHIP_MAX_PATHS paths. A missing file is an empty ledger.
std::optional<Ledger> read_strict_ledger(const core::HarnessDescriptor& descriptor, const std::string& root) {
    const std::string relative = std::string(descriptor.state_dir_name) + "/" + std::string(WRITTEN_FIELDS_FILE_NAME);
    auto file = core::verify_recorded_target_files(root, relative, MAX_WRITTEN_FIELDS_BYTES);
    // The outer failure is a file that could not be verified and gives no ledger; the inner
    // absence is a missing file, which is a valid empty one.
    if (!file) return std::nullopt;
    if (!*file) return Ledger{};
    core::json::ReadOptions options;
    // A path listed twice would leave open which of its key lists holds, so the parse fails
    // instead.
    options.duplicates = core::json::Duplicates::refuse;
    auto value = core::json::parse((*file)->content, options);
    if (!value || !value->is_object()) return std::nullopt;
    const core::json::Object& members = *value->as_object();
    if (members.size() > OWNERSHIP_MAX_PATHS) return std::nullopt;
    Ledger ledger;
    for (const core::json::Member& member : members) {
        const core::json::Array* keys = member.value.as_array();
        if (keys == nullptr) return std::nullopt;
        // The entry is created even for an empty array. The path then stays in the ledger and
        // contribution_record refuses it, rather than its passing as owned whole.
        std::vector<std::string>& list = ledger[member.key];
        for (const core::json::Value& key : *keys) {
            if (!key.is_string()) return std::nullopt;
            list.push_back(*key.as_string());
        }
    }
    return ledger;
}

// Whether the recorded state speaks for this provider, harness and target, and lists every
// ledger path among a bounded set of written paths.
// `written` is the state's written paths, sorted.
bool state_accounts_for(const core::HarnessDescriptor& descriptor, const std::string& root,
                        const core::ProviderState& state, const std::vector<std::string_view>& written,
                        const Ledger& ledger) {
    if (state.provider_id != descriptor.program_name || state.harness_id != descriptor.harness_id) return false;
    // The root may hold bytes that are not UTF-8, so its lossy form is what gets compared with the
    // recorded text.
    if (core::json::lossy_utf8(root) != state.canonical_target) return false;
    if (written.size() > OWNERSHIP_MAX_PATHS) return false;
    // Finds duplicates because the list is sorted; the binary search below relies on the same
    // order.
    if (std::adjacent_find(written.begin(), written.end()) != written.end()) return false;
    // The check runs one way: a ledger path must be among the written ones, but a written path
    // without a ledger entry is fine and means the file is owned whole.
    return std::all_of(ledger.begin(), ledger.end(), [&](const auto& entry) {
        return std::binary_search(written.begin(), written.end(), std::string_view(entry.first));
    });
}

// Takes the keys by value so they can be sorted here and moved into the record. An empty list, a
// repeated key or a path without a parser gives no record, which the caller turns into no answer
// for the whole target.
std::optional<OwnershipRecord> contribution_record(const std::string& path, std::vector<std::string> keys) {
    if (keys.empty() || keys.size() > OWNERSHIP_MAX_KEYS) return std::nullopt;
    if (!std::all_of(keys.begin(), keys.end(), [](const std::string& key) { return is_ownership_key(key); })) {
        return std::nullopt;
    }
    // Gives the ascending byte order the record promises and puts equal keys side by side for the
    // next check.
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;
    auto parser = contribution_parser(path);
    if (!parser) return std::nullopt;
    return OwnershipRecord{path, true, std::move(parser), std::move(keys)};
}

}  // namespace

std::optional<std::vector<OwnershipRecord>> load_recorded_ownership(const core::HarnessDescriptor& descriptor,
                                                                    const std::string& target_root,
                                                                    const core::ProviderStateLoad& load) {
    // Read before the state is looked at, so a malformed ledger gives no answer even where there
    // is no state.
    std::optional<Ledger> ledger = read_strict_ledger(descriptor, target_root);
    if (!ledger) return std::nullopt;
    if (load.is_absent()) {
        // Keys without a state cannot be tied to a provider or a target, so there is no answer;
        // with neither record the answer is known, and is an empty list.
        if (!ledger->empty()) return std::nullopt;
        return std::vector<OwnershipRecord>{};
    }
    // A load can be neither absent nor present; such a state settles nothing.
    if (!load.is_present()) return std::nullopt;
    const core::ProviderState& state = load.state();
    // Views of the recorded texts, sorted: a recorded list of thousands is not copied.
    std::vector<std::string_view> paths(state.written_paths.begin(), state.written_paths.end());
    if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
    if (!state_accounts_for(descriptor, target_root, state, paths, *ledger)) return std::nullopt;

    std::vector<OwnershipRecord> records;
    records.reserve(paths.size());
    for (const std::string_view path : paths) {
        if (!is_recorded_path(path)) return std::nullopt;
        auto entry = ledger->find(path);
        if (entry == ledger->end()) {
            records.push_back(OwnershipRecord{std::string(path), false, std::nullopt, {}});
            continue;
        }
        // Moving the list out is sound because state_accounts_for has ruled out repeated paths, so
        // no entry is reached twice and found emptied.
        auto record = contribution_record(std::string(path), std::move(entry->second));
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

void write_ownership(const std::optional<std::vector<OwnershipRecord>>& ownership, core::json::CompactStream& out) {
    // null says that ownership could not be determined, while an empty array says that nothing is
    // owned; readers must keep the two apart.
    if (!ownership) {
        out.value(nullptr);
        return;
    }
    out.begin_array();
    for (const OwnershipRecord& record : *ownership) {
        out.begin_object();
        out.key("path");
        out.string(record.path);
        out.key("ownership");
        out.string(record.contribution ? "contribution" : "whole");
        out.key("parser_id");
        if (record.parser_id) {
            out.string(*record.parser_id);
        } else {
            out.value(nullptr);
        }
        out.key("ownership_keys");
        out.begin_array();
        for (const std::string& key : record.ownership_keys) out.string(key);
        // The first end closes the key array, the second the record's object.
        out.end();
        out.end();
    }
    out.end();
}

bool records_forward_configuration(const core::ProviderState& state) {
    return !state.backup_ref && !state.written_paths.empty();
}

bool owned_keys_record_lost(const core::HarnessDescriptor& descriptor, std::optional<std::string_view> state_bytes,
                            bool ledger_present) {
    // With a ledger there, or no state file at all, nothing is lost, and the state bytes need not
    // be decoded.
    if (ledger_present || !state_bytes) return false;
    auto load = core::decode_provider_state(std::string(descriptor.provider_state_file_name), *state_bytes);
    if (!load || !load->is_present()) return false;
    return records_forward_configuration(load->state());
}

core::WireResult<void> require_provider_state_beside_keys(const core::HarnessDescriptor& descriptor,
                                                          const core::CanonicalTarget& target,
                                                          const core::ProviderStateLoad& load) {
    // Handles just the missing state file. A state that is there but unusable passes here and is
    // left to the caller's own check.
    if (!load.is_absent()) return {};
    std::optional<Ledger> ledger = read_strict_ledger(descriptor, target.path);
    // An unreadable ledger passes as well, since it names no keys to speak of;
    // load_forward_ownership still refuses it afterwards.
    if (!ledger || ledger->empty()) return {};
    const std::string state_dir = core::join_path(target.path, descriptor.state_dir_name);
    return core::refuse(core::ProviderErrorCode::stale,
                        core::json::lossy_utf8(core::join_path(target.path, descriptor.provider_state_file_name)) +
                            " is gone while " +
                            core::json::lossy_utf8(core::join_path(state_dir, WRITTEN_FIELDS_FILE_NAME)) +
                            " records keys this provider owns; put the provider state file back as it was, or remove "
                            "the ledger to leave those keys in their files as your own, then plan again");
}

core::WireResult<void> load_forward_ownership(const core::HarnessDescriptor& descriptor,
                                              const core::CanonicalTarget& target) {
    VSS_TRY(core::ProviderStateLoad load,
            core::to_wire(core::read_provider_state(target.path, descriptor.provider_state_file_name)));
    // The records themselves are dropped; the caller learns just that they could be determined.
    if (load_recorded_ownership(descriptor, target.path, load)) return {};
    // Must come before the general refusal, which would otherwise hide the message telling the
    // user how to get out of this state.
    VSS_TRY_VOID(require_provider_state_beside_keys(descriptor, target, load));
    return binding_refusal();
}

}  // namespace vss::engine
