/*
 * Works out what each governed path should hold when a forward operation is done, without writing
 * anything. derive_forward_end_state reads the ledger and the state file, condenses them into
 * EndInputs, then walks the recorded and bundled paths in order. For each one derive_path_end
 * chooses between merging a contribution, taking recorded keys out, and treating the file as
 * instruction text or as a whole. Files are reached only through the TargetFileReader passed in,
 * so one derivation serves a locked session and a planning run alike. The first refusal ends the
 * walk and no partial end state is returned.
 */
#include "engine/forward/forward_end_state.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/digest/sha256.hpp"
#include "core/forward/operation_steps.hpp"
#include "core/forward/target_observation.hpp"
#include "core/fs/kept_attributes.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/state/recorded_target_file.hpp"
#include "core/sys/file_attributes.hpp"
#include "engine/forward/contribution_value.hpp"
#include "engine/forward/forward_binding.hpp"
#include "engine/forward/recorded_ownership.hpp"
#include "engine/region/instruction_region.hpp"

namespace vss::engine {

namespace {

using core::forward::ChangeContent;
using core::forward::ForwardChange;
using EndContent = std::optional<ChangeContent>;

// Every end content in this file is made here, so a mode or size that make_change_content rejects
// comes back as a wire refusal whichever branch produced it.
core::WireResult<ChangeContent> change_content(std::string bytes, std::uint32_t mode) {
    return core::to_wire(core::forward::make_change_content(std::move(bytes), mode));
}

// The slash test keeps a name from matching a longer sibling: "skills" holds "skills" and
// "skills/a" but not "skills-old". The length test comes first so that the index stays inside
// `path`.
bool inside(std::string_view path, std::string_view name) {
    return path == name || (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/');
}

std::string ledger_record_path(const core::HarnessDescriptor& descriptor) {
    return std::string(descriptor.state_dir_name) + "/" + std::string(WRITTEN_FIELDS_FILE_NAME);
}

// The instruction file: the user's text outside the managed region stays; the desired
// region is put in (a desired text without a region is the whole file, the current managed
// content carried over, so that a re-apply never appends it a second time).
core::WireResult<EndContent> instruction_end_content(const std::optional<ContributionFile>& current,
                                                     const std::optional<ContributionFile>& desired,
                                                     bool recorded_as_written) {
    // A missing file is handled as empty text, so creating the file takes the same route as
    // changing it.
    const std::string_view current_text = current ? std::string_view(current->content) : std::string_view();
    // Comes before every branch, removal included, because the edits below depend on finding the
    // region's bounds in valid text.
    if (!core::json::is_valid_utf8(current_text) || !region_is_well_formed(current_text)) return binding_refusal();
    if (!desired) {
        std::optional<std::string> kept = detach_region_text(current_text);
        // Nothing is left to keep once the region is out, so the file itself ends absent.
        // Otherwise the remaining text is written back under the mode the file already has.
        if (!kept) return EndContent();
        VSS_TRY(ChangeContent content, change_content(std::move(*kept), current ? current->mode : 0600));
        return EndContent(std::move(content));
    }
    const std::string_view desired_text = desired->content;
    if (!core::json::is_valid_utf8(desired_text)) return binding_refusal();
    // In a file not recorded as written, text outside the region counts as the user's. It may be
    // blank or match the desired text apart from white space at the ends: "Hello" with a final
    // newline passes against "Hello", while "Hello there" is refused.
    if (current && !recorded_as_written) {
        std::optional<std::string> outside = locate_instruction_region(current_text);
        const std::string_view user_text = core::json::trim_white_space(outside ? *outside : current_text);
        if (!user_text.empty() && user_text != core::json::trim_white_space(desired_text)) return binding_refusal();
    }
    if (!region_is_well_formed(desired_text)) return binding_refusal();
    // A desired text that brings its own region is patched in by that region; one without is
    // merged as the managed content.
    std::string text = find_instruction_region(desired_text) ? patch_region_text(current_text, desired_text).text
                                                             : merge_instruction_region(current_text, desired_text);
    // Keeps only the permission bits both sides grant, so an existing file is not opened wider:
    // desired 0644 over current 0600 stays 0600.
    const std::uint32_t mode = current ? (desired->mode & current->mode) : desired->mode;
    VSS_TRY(ChangeContent content, change_content(std::move(text), mode));
    return EndContent(std::move(content));
}

core::WireResult<EndContent> whole_file_end_content(std::string_view relative,
                                                    const std::optional<ContributionFile>& current,
                                                    const std::optional<ContributionFile>& desired,
                                                    bool recorded_as_written) {
    // Answers "absent" without looking at the current bytes; derive_path_end decides through
    // `kept` whether that absence is carried out.
    if (!desired) return EndContent();
    // Unrecorded bytes are accepted when they equal the bundle's, which lets a file already in
    // place be taken over. Only content is compared; the mode written is the bundle's.
    if (current && !recorded_as_written && current->content != desired->content) {
        return core::refuse(core::ProviderErrorCode::stale,
                            std::string(relative) + " already contains unrecorded bytes; explicit adoption is required");
    }
    VSS_TRY(ChangeContent content, change_content(desired->content, desired->mode));
    return EndContent(std::move(content));
}

// A file of a kind a contribution can be made to: besides what this provider owns, it may
// hold the user's own keys or text.
bool may_hold_user_keys(std::string_view path) {
    return path == INSTRUCTION_PATH || contribution_format(path).has_value();
}

// The file-table rows that carry a contribution, by path.
std::map<std::string, protocol::Contribution> contributions_of(const std::optional<ValidatedBundle>& bundle) {
    std::map<std::string, protocol::Contribution> found;
    if (!bundle) return found;
    for (const protocol::BundleFile& row : bundle->manifest.files) {
        // emplace keeps the first row if a path carries a contribution twice.
        if (row.contribution) found.emplace(row.path, *row.contribution);
    }
    return found;
}

// The recorded keys of a path, when the ledger records any.
std::optional<std::vector<std::string>> recorded_keys_of(const WrittenFields& ledger, const std::string& path) {
    auto found = ledger.find(path);
    // A ledger entry with an empty key list counts as no entry, so such a path is treated as one
    // without recorded keys.
    if (found == ledger.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

}  // namespace

Context ForwardEndState::context() const { return Context{written_fields, ledger_before, state_before, applied}; }

bool select_surface_entry(const core::HarnessDescriptor& descriptor, std::string_view relative,
                          std::optional<core::TargetScope> scope) {
    // The managed names hold unless a row for the given scope replaces them; a scope without a row
    // leaves them in force.
    std::span<const std::string_view> owned = descriptor.managed_names;
    if (scope) {
        for (const core::ScopedProfileRow& row : descriptor.scoped_profiles) {
            if (row.scope == *scope) {
                owned = row.roots;
                break;
            }
        }
    }
    if (std::none_of(owned.begin(), owned.end(), [&](std::string_view name) { return inside(relative, name); })) {
        return false;
    }
    // Runs after the ownership test and overrides it: with "skills" owned and "skills/cache" a
    // runtime name, "skills/cache/x" is outside the surface.
    for (std::string_view runtime : descriptor.runtime_names) {
        if (inside(relative, runtime)) return false;
    }
    return relative != descriptor.provider_state_file_name && !inside(relative, descriptor.state_dir_name);
}

core::WireResult<std::optional<ChangeContent>> forward_instruction_region(
    std::string_view instruction_name, std::string_view relative, const std::optional<ContributionFile>& current,
    const std::optional<ContributionFile>& desired, bool recorded_as_written) {
    // Compares the full relative path, so a file of the same name in a subdirectory is treated as
    // a whole file.
    if (relative == instruction_name) return instruction_end_content(current, desired, recorded_as_written);
    return whole_file_end_content(relative, current, desired, recorded_as_written);
}

core::WireResult<EndInputs> end_inputs(const core::HarnessDescriptor& descriptor,
                                       const std::optional<ContributionFile>& ledger_file,
                                       const std::optional<ContributionFile>& state_file,
                                       const std::optional<ValidatedBundle>& bundle,
                                       const std::vector<std::string>& recorded_paths) {
    EndInputs in;
    // Holds a pointer to the caller's optional, not a copy, so the inputs must not outlive
    // `bundle`.
    in.bundle = &bundle;
    // A missing ledger leaves the map empty and is no refusal in itself; whether its absence means
    // lost keys is settled just below.
    if (ledger_file) {
        std::optional<WrittenFields> parsed = parse_written_fields(ledger_file->content);
        if (!parsed) return binding_refusal();
        in.ledger = std::move(*parsed);
    }
    in.keys_lost = owned_keys_record_lost(
        descriptor, state_file ? std::optional<std::string_view>(state_file->content) : std::nullopt,
        ledger_file.has_value());
    in.recorded = std::set<std::string>(recorded_paths.begin(), recorded_paths.end());
    // The later walk covers recorded and bundled paths only. A ledger path outside both would
    // never be visited, and the keys noted for it would be left behind unnoticed.
    for (const auto& [path, keys] : in.ledger) {
        if (!in.recorded.contains(path)) return binding_refusal();
    }
    in.contributions = contributions_of(bundle);
    in.creation_mask = core::sys::file_creation_mask();
    return in;
}

core::WireResult<PathEnd> derive_path_end(const EndInputs& in, const std::string& path,
                                          const std::optional<ContributionFile>& current, HostBinding binding) {
    std::optional<ContributionFile> desired;
    // The first star follows the pointer and gives the optional, so this asks whether there is a
    // bundle at all. The pointer must be set, as end_inputs does. Without a bundle `desired` stays
    // empty for every path, which is how a remove is expressed.
    if (*in.bundle) {
        if (auto found = (*in.bundle)->files.find(path); found != (*in.bundle)->files.end()) {
            desired = ContributionFile{std::string(found->second.bytes), found->second.mode};
        }
    }
    const bool is_recorded = in.recorded.contains(path);
    const std::optional<std::vector<std::string>> keys = recorded_keys_of(in.ledger, path);

    PathEnd end;
    if (auto found = in.contributions.find(path); found != in.contributions.end()) {
        // A copy, because the digest may be replaced for this call while the shared inputs have to
        // stay as the bundle gave them.
        protocol::Contribution contribution = found->second;
        if (binding == HostBinding::current) {
            // Made over the bytes there now, as a plan over them would be bound.
            contribution.host_digest = current ? core::json::Value(core::sha256_digest_text(current->content))
                                               : core::json::Value(nullptr);
        }
        // "Unrecorded" is tested first, so losing the key record changes nothing for a file that
        // was never recorded.
        const RecordedAs recorded_as = !is_recorded   ? RecordedAs::unrecorded
                                       : in.keys_lost ? RecordedAs::written_keys_lost
                                                      : RecordedAs::written;
        VSS_TRY(ContributionFile merged,
                apply_structured_contribution(path, current, desired, contribution, keys, recorded_as));
        VSS_TRY(end.after, change_content(std::move(merged.content), merged.mode));
        // Carried out to the caller, which builds the new ledger from these keys.
        end.owned_key = contribution.ownership_key;
    } else if (keys && desired) {
        // The ledger says only some keys here were written by the setup; replacing the whole file
        // would take the rest of its content along.
        return binding_refusal();
    } else if (keys) {
        // With the file already gone there is nothing to take out, and `after` stays empty.
        // Otherwise the merge gets no desired text, only the keys to remove, and the file keeps
        // its own mode.
        if (current) {
            VSS_TRY(std::string kept,
                    merge_structured_contribution(path, std::string_view(current->content), std::nullopt, *keys));
            VSS_TRY(end.after, change_content(std::move(kept), current->mode));
        }
    } else {
        // Both parts are needed: the key record is lost and the file is of a kind that could mix
        // in the user's keys. Other recorded files are still replaced or removed as usual.
        const bool unknown_keys = in.keys_lost && may_hold_user_keys(path);
        // A whole file whose owned part is unknown is written only over the bundle's own
        // bytes, as one never recorded.
        const bool as_recorded = is_recorded && !(unknown_keys && path != INSTRUCTION_PATH);
        // The instruction file keeps its recorded standing even when keys are lost, as its region
        // marks the managed part. A recorded settings.json in that state counts as unrecorded, so
        // differing bundle bytes are refused by whole_file_end_content.
        VSS_TRY(end.after, forward_instruction_region(INSTRUCTION_PATH, path, current, desired, as_recorded));
        // Set only where a file exists and would otherwise be removed; it tells the caller to list
        // the path as kept and record no change.
        end.kept = unknown_keys && current && !end.after;
    }
    // Existing files skip this, their mode having been settled in the branches above. The content
    // is built again because mode and bytes are passed to make_change_content together.
    if (end.after && !current) {
        // A file made anew is never wider than the umask allows.
        const std::uint32_t mode = core::new_file_mode(end.after->mode(), in.creation_mask);
        if (mode != end.after->mode()) {
            VSS_TRY(end.after, change_content(end.after->content(), mode));
        }
    }
    return end;
}

// Asks about a contribution before recorded keys, the same precedence as derive_path_end, so the
// message describes the step that would have been taken.
std::optional<std::string> keyed_document_wanted(const EndInputs& in, const std::string& path) {
    if (auto found = in.contributions.find(path); found != in.contributions.end()) {
        const std::string_view format = found->second.parser_id == TOML_PARSER_ID ? "TOML" : "JSON";
        return "a " + std::string(format) + " document " + found->second.ownership_key + " can be written into";
    }
    if (recorded_keys_of(in.ledger, path)) {
        return std::string("a ") + (contribution_format(path) == ContributionFormat::toml ? "TOML" : "JSON") +
               " document the keys this setup wrote can be taken out of";
    }
    return std::nullopt;
}

core::WireResult<ForwardEndState> derive_forward_end_state(const core::HarnessDescriptor& descriptor,
                                                           const std::string& target_root,
                                                           const TargetFileReader& read,
                                                           const std::optional<protocol::BundleClaim>& claim,
                                                           const std::optional<ValidatedBundle>& bundle,
                                                           const std::vector<std::string>& recorded_paths,
                                                           std::optional<core::TargetScope> scope) {
    ForwardEndState end;
    VSS_TRY(ObservedTargetFile ledger_file, read(ledger_record_path(descriptor)));
    VSS_TRY(ObservedTargetFile state_file, read(std::string(descriptor.provider_state_file_name)));
    // Only the observations are moved out; the file contents in both objects are still needed by
    // end_inputs below.
    end.ledger_before = std::move(ledger_file.observation);
    end.state_before = std::move(state_file.observation);
    VSS_TRY(const EndInputs in, end_inputs(descriptor, ledger_file.file, state_file.file, bundle, recorded_paths));

    // The set removes duplicates and sorts: recorded a and b with bundled b and c are visited as
    // a, b, c. The promised order of `changes` and `kept` comes from this walk.
    std::set<std::string> governed = in.recorded;
    if (bundle) {
        for (const auto& [path, entry] : bundle->files) governed.insert(path);
    }
    for (const std::string& path : governed) {
        // Stands before the read, so no path outside the surface is opened, even when the recorded
        // state or the bundle names it.
        if (!select_surface_entry(descriptor, path, scope)) return binding_refusal();
        VSS_TRY(ObservedTargetFile observed, read(path));
        // Done ahead of derive_path_end so that the user is told which file to mend. A file that
        // does not parse but into which no keys go, and from which none come out, passes through.
        if (observed.file && !contribution_host_parses(path, observed.file->content)) {
            if (std::optional<std::string> wanted = keyed_document_wanted(in, path)) {
                // The path is made valid UTF-8 for the message, since a file name can hold
                // arbitrary bytes.
                return core::refuse(core::ProviderErrorCode::stale,
                                    core::json::lossy_utf8(core::join_path(target_root, path)) +
                                        " does not parse as " + *wanted + "; mend it, then plan again");
            }
        }
        VSS_TRY(PathEnd path_end, derive_path_end(in, path, observed.file, HostBinding::bound));
        // The new ledger starts empty and gets only keys contributed now, so a path whose old keys
        // are taken out drops out of it.
        if (path_end.owned_key) end.written_fields[path] = {*path_end.owned_key};
        if (path_end.kept) {
            end.kept.push_back(path);
            continue;
        }
        // Added even when the end content equals what is there. The observation goes with it, so
        // the change states which file it was decided against.
        end.changes.push_back(ForwardChange{path, std::move(observed.observation), std::move(path_end.after)});
    }
    // Needs the finished list, because the limits apply to the changes taken together.
    VSS_TRY_VOID(core::to_wire(core::forward::check_forward_change_limits(end.changes)));
    end.applied = build_optional_forward_operation(claim, bundle);
    return end;
}

core::WireResult<ForwardEndState> compute_forward_end_state(const core::HarnessDescriptor& descriptor,
                                                            core::forward::ForwardSession& session,
                                                            const std::optional<protocol::BundleClaim>& claim,
                                                            const std::optional<ValidatedBundle>& bundle,
                                                            const std::vector<std::string>& recorded_paths,
                                                            std::optional<core::TargetScope> scope) {
    // Captures the session by reference, which holds because the reader is used only within this
    // call.
    TargetFileReader read = [&session](const std::string& relative) -> core::WireResult<ObservedTargetFile> {
        VSS_TRY(core::forward::TargetObservation seen,
                core::to_wire(core::forward::check_forward_target_file(session, relative)));
        ObservedTargetFile observed;
        // Taken before the bytes are moved out of `seen` on the next line.
        observed.observation = seen.observation();
        if (seen.file) observed.file = ContributionFile{std::move(seen.file->bytes), seen.file->stamp.mode};
        return observed;
    };
    return derive_forward_end_state(descriptor, session.target.path, read, claim, bundle, recorded_paths, scope);
}

TargetFileReader planning_file_reader(const std::string& target) {
    // Captures `target` by value because the reader is returned and may be called after the
    // argument is gone.
    return [target](const std::string& relative) -> core::WireResult<ObservedTargetFile> {
        VSS_TRY(std::optional<core::CurrentFile> current,
                core::to_wire(core::verify_recorded_target_files(target, relative,
                                                                 core::forward::OBSERVED_FILE_LIMIT)));
        ObservedTargetFile observed;
        // No current file leaves `file` empty, which the derivation takes as an absent path and
        // not as a failure; a failed read has already returned above.
        if (current) observed.file = ContributionFile{std::move(current->content), static_cast<std::uint32_t>(current->mode)};
        return observed;
    };
}

}  // namespace vss::engine
