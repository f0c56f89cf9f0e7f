/*
 * Compares what was recorded for a forward-configured target with what stands there now and
 * collects each difference as a path and a phrase. The ledger and the applied record are loaded
 * first; the walk over the written paths then compares whole files or single keys, depending on
 * whether the ledger lists keys for the path. A difference never stops the walk, while a refused
 * read ends it with no partial list.
 */
#include "engine/status/owned_drift.hpp"

#include <map>
#include <optional>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/forward/target_observation.hpp"
#include "core/fs/confined_path.hpp"
#include "core/state/recorded_target_file.hpp"
#include "core/text/terminal_text.hpp"
#include "engine/forward/applied_record.hpp"
#include "engine/forward/recorded_ownership.hpp"
#include "engine/forward/structured_merge.hpp"
#include "engine/forward/written_fields.hpp"

namespace vss::engine {

core::WireResult<std::vector<OwnedDrift>> find_owned_drift(const core::CanonicalTarget& target,
                                                           const core::ProviderState& state,
                                                           const core::ObservedTree& observed) {
    std::vector<OwnedDrift> drift;
    if (!records_forward_configuration(state)) return drift;
    WrittenFields ledger;
    const std::string ledger_path = written_fields_path(target.path);
    VSS_TRY(std::optional<core::CurrentFile> ledger_file,
            core::to_wire(core::read_file_beneath(target.path, ledger_path, MAX_WRITTEN_FIELDS_BYTES)));
    // An absent ledger and one that does not parse both leave `ledger` empty, so each path below
    // then takes the whole-file branch.
    if (ledger_file) {
        std::optional<WrittenFields> parsed = parse_written_fields(ledger_file->content);
        if (!parsed) {
            drift.push_back({std::string(core::harness_descriptor().state_dir_name) + "/" +
                                 std::string(WRITTEN_FIELDS_FILE_NAME),
                             "does not parse, so the keys this setup owns cannot be told"});
        } else {
            ledger = std::move(*parsed);
        }
    }
    std::optional<AppliedRecord> applied;
    // Without a plan digest there is nothing to look the applied record up by. Missing files,
    // wrong kinds and missing keys are still found then, but changed content is not.
    if (state.provider_plan_digest) {
        applied = read_applied_record(target.path, core::harness_descriptor().state_dir_name, state.operation_id,
                                      *state.provider_plan_digest);
    }
    // The map borrows paths and entries from `observed`, which outlives it, so nothing is copied.
    std::map<std::string_view, const core::TreeEntry*> entries;
    for (const core::TreeEntry& entry : observed.entries) entries.emplace(entry.path, &entry);
    for (const std::string& path : state.written_paths) {
        auto seen = entries.find(path);
        if (seen == entries.end()) {
            drift.push_back({path, "missing"});
            continue;
        }
        // A kind that starts with "file:" is not enough: a detail that starts with "special:" also
        // rules the entry out, and only what passes has its detail compared with the recorded
        // text.
        if (!seen->second->kind.starts_with("file:") || seen->second->detail.starts_with("special:")) {
            drift.push_back({path, "not a regular file"});
            continue;
        }
        auto keys = ledger.find(path);
        if (keys == ledger.end() || keys->second.empty()) {
            // A file written whole is this setup's: any byte changed since it was written is drift.
            if (applied) {
                auto wrote = applied->files.find(path);
                // A path the applied record does not hold is passed over, since there is nothing
                // to compare it with.
                if (wrote != applied->files.end() && wrote->second != seen->second->detail) {
                    drift.push_back({path, "changed since it was applied"});
                }
            }
            continue;
        }
        // Keys can only be looked up in the text, so the file is read here, after the observation
        // was made. It may have gone in between, which is why "missing" is tested a second time.
        VSS_TRY(std::optional<core::CurrentFile> file,
                core::to_wire(core::verify_recorded_target_files(target.path, path, core::forward::OBSERVED_FILE_LIMIT)));
        if (!file) {
            drift.push_back({path, "missing"});
            continue;
        }
        // Tested once ahead of the key loop, so a broken file gives one finding and not one for
        // each key.
        if (!contribution_host_parses(path, file->content)) {
            drift.push_back({path, "no longer parses, so the keys this setup wrote there cannot be found"});
            continue;
        }
        // Only the keys are this setup's in a shared file: each is compared with the item it
        // wrote there, where that is recorded, and is otherwise only found missing.
        const std::map<std::string, std::string>* items = nullptr;
        if (applied) {
            if (auto owned = applied->owned.find(path); owned != applied->owned.end()) items = &owned->second;
        }
        for (const std::string& key : keys->second) {
            std::optional<std::string> now = owned_item_digest(path, file->content, key);
            if (!now) {
                drift.push_back({path, key + ", which this setup wrote there, is missing"});
                continue;
            }
            // The default iterator is a mere placeholder for a null `items`. The null test must
            // stay first in the condition below, because the comparison after it dereferences
            // `items`.
            auto recorded = items ? items->find(key) : std::map<std::string, std::string>::const_iterator();
            if (items != nullptr && recorded != items->end() && recorded->second != *now) {
                drift.push_back({path, key + ", which this setup wrote there, has changed"});
            }
        }
    }
    return drift;
}

std::vector<std::string> owned_drift_lines(const std::vector<OwnedDrift>& drift) {
    std::vector<std::string> lines;
    // The joined line is escaped as a whole, so the path and any key named in the phrase are both
    // covered.
    for (const OwnedDrift& d : drift) lines.push_back(core::text::escaped_for_terminal(d.path + ": " + d.what));
    return lines;
}

}  // namespace vss::engine
