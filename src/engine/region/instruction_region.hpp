#pragma once
// The managed region of the instruction file: the bytes from the begin marker through the
// end marker (and the one line break after it), together with a front-matter block in
// front of them. The region belongs to the consumer; a setup's own writes and withdrawals
// carry it over unchanged, and only the two region operations change it.
//
// Markers are plain substrings found by their first occurrence, anywhere in the text. A
// text is well formed when it holds no marker, or exactly one of each with the begin
// marker first; any other text is ambiguous and is never edited.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/wire_refusal.hpp"

namespace vss::engine {

inline constexpr std::string_view REGION_BEGIN_MARKER = ":::begin-olvo";
inline constexpr std::string_view REGION_END_MARKER = ":::end-olvo";
// The instruction file's path relative to a target; only this exact text counts.
inline constexpr std::string_view INSTRUCTION_PATH = "AGENTS.md";

// The region's slice of `text`: from the first begin marker through the first end marker
// and the line break right after it ("\r\n", else "\n", else nothing). None unless both
// markers occur and the end marker does not start before the begin marker.
std::optional<std::string_view> find_instruction_region(std::string_view text);

bool region_is_well_formed(std::string_view text);

// The length of the front matter at the start of `text`: a "---" line, lines up to the
// next line that is exactly "---" (ended by a line break), and at most one empty line
// after it; counted only when the rest of the text holds the begin marker. 0 when none.
std::size_t front_matter_len(std::string_view text);

// `current` with its region replaced by `region`; without a region, `region` appended
// (after a line feed when `current` is not empty and does not end with one).
std::string replace_or_append_region(std::string_view current, std::string_view region);

struct PatchedText {
    std::string text;
    bool changed = false;
};

// Puts the desired text's region (or the whole desired text when it has none) in place of
// the current region. A current region already equal to it leaves the text unchanged; an
// empty current text becomes the whole desired text.
PatchedText patch_region_text(std::string_view current, std::string_view desired);

// The text to write when a setup brings `desired` as the whole file: the desired text with
// the managed content of `current` carried over, so that the region never changes through
// a setup's write.
std::string merge_instruction_region(std::string_view current, std::string_view desired);

// The managed content of `text` (its front matter, then its region), or none without a
// region: what a setup's withdrawal leaves behind.
std::optional<std::string> detach_region_text(std::string_view text);

// A well-formed text with its managed content removed (the bytes between the front matter
// and the region, then the bytes after the region), or none without a region.
std::optional<std::string> locate_instruction_region(std::string_view text);

struct InstructionSurface {
    std::string text;  // empty when the file is absent
    bool present = false;
};

// Reads the instruction file at `path` whole as UTF-8 text. A missing file reads as empty
// and absent. Refusals (provider_unavailable): "cannot read instruction surface {}: {}"
// (path, cause; also for anything but a regular file and for text that is not UTF-8),
// "instruction surface {} has ambiguous markers".
core::WireResult<InstructionSurface> read_instruction_surface(const std::string& path);

}  // namespace vss::engine
