/*
 * Composes and recognises the hidden names under which things are set aside, and does the moves.
 * The three name builders and the test for a command's own names share one start, so what is
 * written can be recognised later. The walk over the exposure slots picks out occupied names the
 * snapshot recorded as absent, leaves those the switch accounts for, and renames the rest into the
 * prefix. No directory is flushed here; that is left to the caller.
 */
#include "core/software/kept_paths.hpp"

#include <optional>

#include "core/fs/path.hpp"
#include "core/software/exposure_staging.hpp"
#include "core/software/installation_record.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/sys/sys.hpp"

namespace vss::core::software {

namespace {

std::string kept_start(std::string_view command) {
    return std::string(KEPT_NAME_PREFIX) + std::string(command) + "-";
}

// Whether `text` begins with a token as unique_temporary_token makes it ("<pid>-<nanoseconds>-
// <counter>", three groups of decimal digits) followed by "-"; the rest after it.
std::optional<std::string_view> after_token(std::string_view text) {
    for (int group = 0; group < 3; ++group) {
        const std::size_t digits = text.find_first_not_of("0123456789");
        // A group fails when it has no digits, when the text ends with it, or when something other
        // than a dash follows. From `12-345-0-1.2.0` the loop strips `12-`, `345-` and `0-` and
        // leaves `1.2.0`.
        if (digits == 0 || digits == std::string_view::npos || text[digits] != '-') return std::nullopt;
        text.remove_prefix(digits + 1);
    }
    return text;
}

}  // namespace

bool is_kept_name(std::string_view name) { return name.starts_with(KEPT_NAME_PREFIX); }

bool is_kept_name_of(std::string_view name, std::string_view command) {
    const std::string start = kept_start(command);
    if (!name.starts_with(start)) return false;
    // The token tells apart commands that share a beginning: `.kept-foo-bar-12-345-0-1.0` also
    // starts with `.kept-foo-`, but `bar` is no digit group, so the name is not taken for one of
    // `foo`.
    const std::optional<std::string_view> kept = after_token(name.substr(start.size()));
    return kept && is_plain_name(*kept);
}

std::string kept_tree_name(std::string_view command, std::string_view token, std::string_view version) {
    return kept_start(command) + std::string(token) + "-" + std::string(version);
}

std::string kept_bin_name(std::string_view command, std::string_view token, std::string_view exposure_name) {
    return kept_start(command) + std::string(token) + "-bin-" + std::string(exposure_name);
}

std::string kept_bin_directory_name(std::string_view command, std::string_view token) {
    return kept_start(command) + std::string(token) + "-bin";
}

Result<void> move_to_kept_name(int from_fd, const std::string& name, int prefix_fd, const std::string& kept,
                               const std::string& shown) {
    // An existing target makes the rename fail, so an item kept earlier is not overwritten; that
    // case ends in the same recovery_required error as other failures.
    auto moved = sys::renameat_noreplace(from_fd, name, prefix_fd, kept);
    if (moved) return {};
    return fail(ProviderErrorKind::recovery_required,
                shown + " differs from what this provider installed and cannot be kept aside as " + kept + " (" +
                    moved.error().text() + "); move it out of the prefix, then apply the same plan again");
}

Result<bool> keep_what_stands_at_absent_names(const std::string& prefix_path, int prefix_fd, int bin_fd,
                                              std::string_view command, const Snapshot& found,
                                              const ExposureOutcome& outcome) {
    std::optional<std::array<Expected, EXPOSURE_SLOTS>> outcome_entries;  // worked out once, when first needed
    bool moved = false;
    for (std::size_t slot = 0; slot < found.entries.size() && slot < EXPOSURE_SLOTS; ++slot) {
        const SnapshotEntry& entry = found.entries[slot];
        if (entry.stamp) continue;
        VSS_TRY(ChildKind here, child_kind(bin_fd, entry.name));
        if (here == ChildKind::absent) continue;
        // A shape no record describes cannot be the switch's result, so it is moved without being
        // observed.
        VSS_TRY(bool odd, unstampable_bin_entry(bin_fd, entry.name, slot));
        if (!odd && outcome) {
            VSS_TRY(std::optional<Stamp> now, observe_bin_entry(bin_fd, entry.name, EXPOSURE_SLOT_BOUNDS[slot]));
            if (!outcome_entries) {
                VSS_TRY(outcome_entries, outcome());
            }
            // A name that already holds the switch's result stays in `bin`. Without `outcome` this
            // test is skipped and whatever stands there moves.
            if (now && stamp_meets(*now, (*outcome_entries)[slot])) continue;
        }
        VSS_TRY(std::string token, unique_temporary_token());
        VSS_TRY_VOID(move_to_kept_name(bin_fd, entry.name, prefix_fd, kept_bin_name(command, token, entry.name),
                                       join_path(prefix_path, "bin/" + entry.name)));
        moved = true;
    }
    return moved;
}

Result<std::string> installation_token(std::string_view stage, std::string_view command) {
    const std::string start = std::string(STAGE_PREFIX) + std::string(command) + "-";
    // For command `foo`, the stage `.incoming-foo-12-345-0` yields `12-345-0`; a stage that ends
    // right after the dash has no token and is refused.
    if (!stage.starts_with(start) || stage.size() == start.size()) return software_inconsistency_into();
    std::string token(stage.substr(start.size()));
    if (!is_plain_name(token)) return software_inconsistency_into();
    return token;
}

}  // namespace vss::core::software
