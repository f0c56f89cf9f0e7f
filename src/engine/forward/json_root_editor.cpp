#include "engine/forward/json_root_editor.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vss::engine {

namespace {

namespace json = core::json;

constexpr std::size_t NONE = std::string_view::npos;

struct RootMember {
    std::string key;
    std::size_t gap_begin = 0;  // after the "{" or the comma before the member
    std::size_t key_begin = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
    std::size_t comma = NONE;  // the comma after the value, when there is one
};

struct RootObject {
    std::size_t open = 0;   // the "{"
    std::size_t close = 0;  // the "}"
    std::vector<RootMember> members;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Past white space and comments from `pos`. Only called between tokens of a text the
// reader accepted, so a comment here is always closed.
std::size_t skip_gap(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++pos;
        } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '/') {
            pos = text.find('\n', pos);
            if (pos == NONE) return text.size();
        } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
            const std::size_t end = text.find("*/", pos + 2);
            if (end == NONE) return text.size();
            pos = end + 2;
        } else {
            break;
        }
    }
    return pos;
}

struct Comment {
    std::size_t begin;
    std::size_t end;  // a line comment ends before its newline
};

std::vector<Comment> comments_in_gap(std::string_view text, std::size_t begin, std::size_t end) {
    std::vector<Comment> out;
    std::size_t pos = begin;
    while (pos < end) {
        if (text[pos] == '/' && pos + 1 < end && text[pos + 1] == '/') {
            std::size_t stop = text.find('\n', pos);
            if (stop == NONE || stop > end) stop = end;
            out.push_back({pos, stop});
            pos = stop;
        } else if (text[pos] == '/' && pos + 1 < end && text[pos + 1] == '*') {
            std::size_t stop = text.find("*/", pos + 2);
            stop = stop == NONE ? end : std::min(end, stop + 2);
            out.push_back({pos, stop});
            pos = stop;
        } else {
            ++pos;
        }
    }
    return out;
}

std::size_t line_start(std::string_view text, std::size_t pos) {
    const std::size_t nl = pos == 0 ? NONE : text.rfind('\n', pos - 1);
    return nl == NONE ? 0 : nl + 1;
}

bool only_blanks(std::string_view text, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        if (!is_blank(text[i])) return false;
    }
    return true;
}

std::optional<RootObject> scan_root(std::string_view text, ContributionFormat format) {
    json::ReadOptions options = format == ContributionFormat::jsonc ? json::jsonc_options() : json::ReadOptions{};
    options.max_depth = CONTRIBUTION_MAX_DEPTH + 2;
    options.duplicates = json::Duplicates::refuse;
    std::vector<json::RootMemberSpan> root_spans;
    std::vector<json::ValueSpan> value_spans;
    options.root_spans = &root_spans;
    options.value_spans = &value_spans;
    auto parsed = json::parse(text, options);
    if (!parsed || !parsed->is_object() || value_spans.empty()) return std::nullopt;
    RootObject root;
    root.open = value_spans[0].begin;
    root.close = value_spans[0].end - 1;
    std::size_t gap_begin = root.open + 1;
    for (const json::RootMemberSpan& span : root_spans) {
        RootMember m{span.key, gap_begin, span.key_begin, span.value_begin, span.value_end, NONE};
        const std::size_t after = skip_gap(text, span.value_end);
        if (after < text.size() && text[after] == ',') m.comma = after;
        gap_begin = m.comma == NONE ? after : m.comma + 1;
        root.members.push_back(std::move(m));
    }
    return root;
}

// Whether the member's key is the first thing on its line. It looks back no further than
// the gap before the key, so asking it of every member of a long line stays linear.
bool starts_line(std::string_view text, const RootMember& m) {
    std::size_t pos = m.key_begin;
    while (pos > m.gap_begin && is_blank(text[pos - 1])) --pos;
    return pos > m.gap_begin && text[pos - 1] == '\n';
}

// The end of the line from `pos` (past its newline) when nothing but blanks and one
// comment stand there; none otherwise.
std::size_t end_of_own_line(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos + 1 < text.size() && text[pos] == '/' && text[pos + 1] == '/') {
        pos = text.find('\n', pos);
        if (pos == NONE) return NONE;
    } else if (pos + 1 < text.size() && text[pos] == '/' && text[pos + 1] == '*') {
        const std::size_t end = text.find("*/", pos + 2);
        if (end == NONE || text.substr(pos, end - pos).find('\n') != NONE) return NONE;
        pos = end + 2;
        while (pos < text.size() && is_blank(text[pos])) ++pos;
    }
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') return pos + 1;
    return NONE;
}

// Where the comment lines directly above a member that starts its line begin.
std::size_t attached_start(std::string_view text, const RootMember& m) {
    std::size_t start = line_start(text, m.key_begin);
    const std::vector<Comment> comments = comments_in_gap(text, m.gap_begin, start);
    for (auto it = comments.rbegin(); it != comments.rend(); ++it) {
        const std::string_view between = text.substr(it->end, start - it->end);
        if (std::count(between.begin(), between.end(), '\n') != 1) break;
        if (between.find_first_not_of(" \t\r\n") != NONE) break;
        const std::size_t comment_line = line_start(text, it->begin);
        if (comment_line < m.gap_begin || !only_blanks(text, comment_line, it->begin)) break;
        start = comment_line;
    }
    return start;
}

struct Range {
    std::size_t begin;
    std::size_t end;
};

// The bytes a withdrawn member takes with it (see the layout rules).
Range removal_range(std::string_view text, const RootMember& m) {
    const std::size_t anchor = m.comma == NONE ? m.value_end : m.comma + 1;
    std::size_t end = anchor;
    if (m.comma != NONE) {
        while (end < text.size() && is_blank(text[end])) ++end;
    }
    if (starts_line(text, m)) {
        const std::size_t line_end = end_of_own_line(text, anchor);
        if (line_end != NONE) return {attached_start(text, m), line_end};
        const std::size_t start = line_start(text, m.key_begin);
        if (text.substr(m.gap_begin, start - m.gap_begin).find_first_not_of(" \t\r\n") == NONE) {
            // A member that begins a line that goes on after it (with the "}", say) goes
            // with the line end before it, so what follows comes back to where it stood
            // before the member was added.
            std::size_t begin = start - 1;
            if (begin > m.gap_begin && text[begin - 1] == '\r') --begin;
            return {begin, anchor};
        }
    }
    if (m.comma != NONE) return {m.key_begin, end};
    std::size_t begin = m.key_begin;
    while (begin > m.gap_begin && is_blank(text[begin - 1])) --begin;
    return {begin, m.value_end};
}

std::string without_ranges(std::string_view text, std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    for (const Range& r : ranges) {
        if (r.begin > kept) out.append(text.substr(kept, r.begin - kept));
        kept = std::max(kept, r.end);
    }
    if (kept < text.size()) out.append(text.substr(kept));
    return out;
}

struct Layout {
    std::string newline = "\n";
    std::string unit = "  ";  // the indentation of a root member
    bool one_line = false;     // the object is written on one line
    std::string colon = ": ";
    std::string comma = ", ";
};

Layout detect_layout(std::string_view text, const RootObject& root) {
    Layout layout;
    const std::size_t nl = text.find('\n');
    if (nl != NONE && nl > 0 && text[nl - 1] == '\r') layout.newline = "\r\n";
    const std::string_view inner = text.substr(root.open, root.close - root.open);
    layout.one_line = inner.find('\n') == NONE;
    for (const RootMember& m : root.members) {
        if (starts_line(text, m)) {
            const std::size_t start = line_start(text, m.key_begin);
            layout.unit = std::string(text.substr(start, m.key_begin - start));
            break;
        }
    }
    if (!root.members.empty()) {
        const RootMember& first = root.members.front();
        if (!is_blank(text[first.value_begin - 1])) layout.colon = ":";
        const bool spaced = first.comma == NONE ? layout.colon.size() > 1
                                                : first.comma + 1 < text.size() && is_blank(text[first.comma + 1]);
        if (!spaced) layout.comma = ",";
    }
    return layout;
}

void print_value(const ContributionValue& v, const Layout& layout, const std::string& indent, std::string& out) {
    using Kind = ContributionValue::Kind;
    switch (v.kind) {
        case Kind::null: out += "null"; return;
        case Kind::boolean: out += v.boolean ? "true" : "false"; return;
        case Kind::number: out += v.text; return;
        case Kind::string: json::write_canonical_json_string(v.text, out); return;
        case Kind::array:
        case Kind::object: break;
    }
    const bool object = v.kind == Kind::object;
    const std::size_t count = object ? v.members.size() : v.elements.size();
    out += object ? '{' : '[';
    const std::string inner = indent + layout.unit;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += layout.one_line ? layout.comma : ",";
        if (!layout.one_line) out += layout.newline + inner;
        if (object) {
            json::write_canonical_json_string(v.members[i].name, out);
            out += layout.one_line ? layout.colon : ": ";
            print_value(v.members[i].value, layout, inner, out);
        } else {
            print_value(v.elements[i], layout, inner, out);
        }
    }
    if (count > 0 && !layout.one_line) out += layout.newline + indent;
    out += object ? '}' : ']';
}

std::string print_member(std::string_view key, const ContributionValue& value, const Layout& layout,
                         const std::string& indent) {
    std::string out;
    json::write_canonical_json_string(key, out);
    out += layout.one_line ? layout.colon : ": ";
    print_value(value, layout, indent, out);
    return out;
}

// The first newline after `pos` that is not inside a comment, before `end`.
std::size_t next_newline(std::string_view text, std::size_t pos, std::size_t end) {
    while (pos < end) {
        if (text[pos] == '\n') return pos > 0 && text[pos - 1] == '\r' ? pos - 1 : pos;
        if (text[pos] == '/' && pos + 1 < end && text[pos + 1] == '/') {
            // A line comment ends at the newline; nothing inside it opens a block comment.
            pos = text.find('\n', pos);
            if (pos == NONE || pos >= end) return NONE;
        } else if (text[pos] == '/' && pos + 1 < end && text[pos + 1] == '*') {
            const std::size_t stop = text.find("*/", pos + 2);
            if (stop == NONE) return NONE;
            pos = stop + 2;
        } else {
            ++pos;
        }
    }
    return NONE;
}

// Inserts a line after the line end at `newline`, ended the same way, so that every line
// end the text had stays on the line it ended.
void insert_line_after(std::string& out, std::size_t newline, const std::string& line) {
    const std::size_t width = out[newline] == '\r' ? 2 : 1;
    out.insert(newline + width, line + out.substr(newline, width));
}

std::string withdraw(std::string_view text, const RootObject& root, const std::vector<std::string>& withdrawn) {
    std::vector<Range> ranges;
    const RootMember* last_kept = nullptr;
    const std::unordered_set<std::string_view> listed(withdrawn.begin(), withdrawn.end());
    for (const RootMember& m : root.members) {
        if (listed.contains(m.key)) {
            ranges.push_back(removal_range(text, m));
        } else {
            last_kept = &m;
        }
    }
    if (ranges.empty()) return std::string(text);
    const bool trailing_comma = root.members.back().comma != NONE;
    if (last_kept != nullptr && !trailing_comma && last_kept->comma != NONE) {
        ranges.push_back({last_kept->comma, last_kept->comma + 1});
    }
    return without_ranges(text, ranges);
}

std::string set_member(std::string_view text, const RootObject& root, std::string_view key,
                       const ContributionValue& value) {
    Layout layout = detect_layout(text, root);
    std::string out(text);
    for (const RootMember& m : root.members) {
        if (m.key != key) continue;
        std::string indent = layout.unit;
        if (starts_line(text, m)) {
            const std::size_t start = line_start(text, m.key_begin);
            indent = std::string(text.substr(start, m.key_begin - start));
        }
        std::string printed;
        print_value(value, layout, indent, printed);
        out.replace(m.value_begin, m.value_end - m.value_begin, printed);
        return out;
    }
    if (root.members.empty()) {
        // Whatever stands between the braces (white space, comments) stays as it is, so
        // that withdrawing the member gives it back byte for byte: the member goes right
        // after the "{", or on a line of its own after the "{" line when the object spans
        // lines (so that comments below it are not taken for the member's own).
        const std::string member = print_member(key, value, layout, layout.unit);
        const std::size_t newline = next_newline(text, root.open + 1, root.close);
        if (newline == NONE) {
            out.insert(root.open + 1, member);
        } else {
            insert_line_after(out, newline, layout.unit + member);
        }
        return out;
    }
    const RootMember& last = root.members.back();
    const bool trailing_comma = last.comma != NONE;
    const std::size_t anchor = trailing_comma ? last.comma + 1 : last.value_end;
    const std::string member = print_member(key, value, layout, layout.unit);
    if (layout.one_line) {
        if (trailing_comma) {
            out.insert(anchor, (layout.comma.size() > 1 ? " " : "") + member + ",");
        } else {
            out.insert(anchor, layout.comma + member);
        }
        return out;
    }
    const std::string suffix = trailing_comma ? "," : "";
    const std::size_t newline = next_newline(text, anchor, root.close);
    if (newline == NONE) {
        out.insert(anchor, (trailing_comma ? "" : ",") + layout.newline + layout.unit + member + suffix);
        return out;
    }
    insert_line_after(out, newline, layout.unit + member + suffix);
    if (!trailing_comma) out.insert(last.value_end, ",");
    return out;
}

}  // namespace

core::WireResult<std::string> edit_json_root(std::string_view text, ContributionFormat format,
                                             const std::vector<std::string>& withdrawn,
                                             std::optional<OwnedMember> owned) {
    std::optional<RootObject> root = scan_root(text, format);
    if (!root) return binding_refusal();
    std::vector<std::string> removed;
    for (const std::string& key : withdrawn) {
        // The owned member is replaced where it stands rather than withdrawn and appended,
        // so that setting the same contribution again changes no byte.
        if (!owned || key != owned->key) removed.push_back(key);
    }
    std::string edited = withdraw(text, *root, removed);
    if (!owned) return edited;
    std::optional<RootObject> rescanned = scan_root(edited, format);
    if (!rescanned || owned->value == nullptr) return binding_refusal();
    return set_member(edited, *rescanned, owned->key, *owned->value);
}

}  // namespace vss::engine
