/*
 * Finds the marked region in a text and rebuilds texts around it; only read_instruction_surface
 * touches the disk. region_bounds is the one place that turns markers into offsets, and finding,
 * replacing, detaching and locating all cut the text there. The editing functions go by first
 * occurrences, so they depend on texts that region_is_well_formed accepts, a test
 * read_instruction_surface applies to what it reads. Offsets count bytes.
 */
#include "engine/region/instruction_region.hpp"

#include <algorithm>

#include "core/json/utf8.hpp"
#include "core/sys/sys.hpp"

namespace vss::engine {

namespace {

using core::ProviderErrorCode;

// A half-open range: the byte at `end` is the first one after the region and its line break.
struct Bounds {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// In "a\n:::begin-olvo\nx\n:::end-olvo\nb" the begin marker stands at 2 and the end marker at 18;
// its 11 bytes reach 29 and the line feed makes 30, so the result is {2, 30} and "b" stays
// outside.
std::optional<Bounds> region_bounds(std::string_view text) {
    const std::size_t begin = text.find(REGION_BEGIN_MARKER);
    const std::size_t end_marker = text.find(REGION_END_MARKER);
    // Only the first end marker is considered, so one ahead of the begin marker gives no region
    // even when another follows.
    if (begin == std::string_view::npos || end_marker == std::string_view::npos || end_marker < begin) {
        return std::nullopt;
    }
    std::size_t end = end_marker + REGION_END_MARKER.size();
    if (text.substr(end).starts_with("\r\n")) {
        end += 2;
    } else if (text.substr(end).starts_with("\n")) {
        end += 1;
    }
    return Bounds{begin, end};
}

// Stepping by one byte cannot count a marker twice, since neither marker overlaps itself.
std::size_t count_occurrences(std::string_view text, std::string_view marker) {
    std::size_t count = 0;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) ++count;
    return count;
}

// The length of a line break at `at`: 2 for "\r\n", 1 for "\n", else 0.
std::size_t line_break_at(std::string_view text, std::size_t at) {
    if (text.substr(at).starts_with("\r\n")) return 2;
    if (text.substr(at).starts_with("\n")) return 1;
    return 0;
}

}  // namespace

std::optional<std::string_view> find_instruction_region(std::string_view text) {
    auto bounds = region_bounds(text);
    if (!bounds) return std::nullopt;
    return text.substr(bounds->begin, bounds->end - bounds->begin);
}

// Two markers of one kind would leave the region's extent open, while the lookups here would
// silently settle on the first.
bool region_is_well_formed(std::string_view text) {
    const std::size_t begins = count_occurrences(text, REGION_BEGIN_MARKER);
    const std::size_t ends = count_occurrences(text, REGION_END_MARKER);
    if (begins == 0 && ends == 0) return true;
    return begins == 1 && ends == 1 && text.find(REGION_BEGIN_MARKER) < text.find(REGION_END_MARKER);
}

// For "---\na: 1\n---\n\n:::begin-olvo" the closing dashes are found from the line feed at 8,
// their own line break is at 12 and the empty line at 13, so the length is 14.
std::size_t front_matter_len(std::string_view text) {
    if (!text.starts_with("---")) return 0;
    const std::size_t opening = line_break_at(text, 3);
    if (opening == 0) return 0;
    // The closing dashes follow a line feed, which may be the opening line's own.
    for (std::size_t at = text.find("\n---", 3); at != std::string_view::npos; at = text.find("\n---", at + 1)) {
        const std::size_t closing = line_break_at(text, at + 4);
        // A line such as "----" or "--- x", or dashes that end the text without a line break, does
        // not close the block; the search goes on.
        if (closing == 0) continue;
        std::size_t end = at + 4 + closing;
        end += line_break_at(text, end);
        // The first closing line decides. With no begin marker after it the block is not managed
        // content, and no later closing line is tried.
        if (text.substr(end).find(REGION_BEGIN_MARKER) == std::string_view::npos) return 0;
        return end;
    }
    return 0;
}

std::string replace_or_append_region(std::string_view current, std::string_view region) {
    std::string out;
    if (auto bounds = region_bounds(current)) {
        out.append(current.substr(0, bounds->begin));
        out.append(region);
        out.append(current.substr(bounds->end));
        return out;
    }
    out.append(current);
    // Keeps the appended region from running on from an unfinished last line.
    if (!current.empty() && !current.ends_with('\n')) out.push_back('\n');
    out.append(region);
    return out;
}

PatchedText patch_region_text(std::string_view current, std::string_view desired) {
    const std::string_view replacement = find_instruction_region(desired).value_or(desired);
    // The comparison includes the line break after the end marker, so regions differing only there
    // count as changed.
    if (auto region = find_instruction_region(current); region && *region == replacement) {
        return PatchedText{std::string(current), false};
    }
    if (current.empty()) return PatchedText{std::string(desired), true};
    return PatchedText{replace_or_append_region(current, replacement), true};
}

// Without a region in `current` nothing needs carrying over and `desired` is written as it is.
std::string merge_instruction_region(std::string_view current, std::string_view desired) {
    auto current_region = find_instruction_region(current);
    if (!current_region) return std::string(desired);
    // The roles are swapped on purpose: the desired text is the one edited, and the current region
    // is what goes into it.
    if (find_instruction_region(desired)) return patch_region_text(desired, *current_region).text;
    std::string merged = replace_or_append_region(desired, *current_region);
    const std::size_t front_matter = front_matter_len(current);
    // A desired text that opens with its own "---" line keeps that block and does not receive a
    // second one.
    if (front_matter > 0 && !merged.starts_with("---\n")) merged.insert(0, current.substr(0, front_matter));
    return merged;
}

std::optional<std::string> detach_region_text(std::string_view text) {
    auto bounds = region_bounds(text);
    if (!bounds) return std::nullopt;
    // A begin marker inside the front matter, with another after it, would put the region's start
    // before the block's end. The cap keeps those bytes from being copied twice here, and keeps
    // the subtraction in locate_instruction_region from wrapping around.
    const std::size_t front_matter = std::min(front_matter_len(text), bounds->begin);
    std::string out(text.substr(0, front_matter));
    out.append(text.substr(bounds->begin, bounds->end - bounds->begin));
    return out;
}

// Returns text, not a position: exactly the bytes detach_region_text leaves out, in their order.
std::optional<std::string> locate_instruction_region(std::string_view text) {
    auto bounds = region_bounds(text);
    if (!bounds) return std::nullopt;
    const std::size_t front_matter = std::min(front_matter_len(text), bounds->begin);
    std::string out(text.substr(front_matter, bounds->begin - front_matter));
    out.append(text.substr(bounds->end));
    return out;
}

core::WireResult<InstructionSurface> read_instruction_surface(const std::string& path) {
    auto unreadable = [&](const std::string& cause) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "cannot read instruction surface " + path + ": " + cause);
    };
    // Non-blocking, so that a pipe at the name cannot stall the read.
    auto fd = core::sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        if (fd.error().not_found()) return InstructionSurface{};
        return unreadable(fd.error().text());
    }
    // The type is taken from the open descriptor, so the check and the read concern the same file
    // even if the name is replaced meanwhile.
    auto st = core::sys::fstat(fd->get(), path);
    if (!st) return unreadable(st.error().text());
    if (!S_ISREG(st->st_mode)) return unreadable("not a regular file");
    auto text = core::sys::read_to_end(fd->get(), path);
    if (!text) return unreadable(text.error().text());
    if (!core::json::is_valid_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
    if (!region_is_well_formed(*text)) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "instruction surface " + path + " has ambiguous markers");
    }
    return InstructionSurface{std::move(*text), true};
}

}  // namespace vss::engine
