/*
 * Edits a TOML text byte by byte: it drops the withdrawn root items and puts one owned item,
 * copied from a second text, where the old one stood. Scanner cuts a text into statements,
 * find_items turns them into byte ranges for the items asked for, and the helpers after it remove,
 * replace or insert at such ranges. Offsets hold only for the text that was scanned, so
 * splice_toml scans again after an edit before it looks up new ranges. A text that the scanner
 * can't follow gives none rather than a partial edit.
 */
#include "engine/forward/toml_splicer.hpp"

#include <algorithm>
#include <cstdint>

#include "core/json/utf8.hpp"

namespace vss::engine {

namespace {

constexpr std::size_t NONE = std::string_view::npos;
constexpr std::string_view BOM = "\xEF\xBB\xBF";

enum class LineKind : std::uint8_t { blank, comment, keyval, header };

// One line, or for a key/value whose value spans lines, those lines together.
struct Statement {
    LineKind kind = LineKind::blank;
    std::size_t begin = 0;
    std::size_t end = 0;  // past its line end, or the end of the text
    // The first key segment with quotes and escapes resolved, so `a.b = 1`, `[a.b]` and `[["a"]]`
    // all give `a`. It stays empty for blank and comment lines.
    std::string first_key;
};

struct Scan {
    std::size_t content = 0;  // past a byte order mark
    // Each statement begins where the one before it ended, from `content` to the end of the text,
    // so the ranges of neighbours touch without a gap.
    std::vector<Statement> statements;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Finds where statements begin and end, not whether their values are valid: numbers, dates and
// commas are passed over unread. A false from one of the readers ends the whole scan, so none of
// them puts pos_ back on failure.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    std::optional<Scan> run() {
        Scan scan;
        if (s_.starts_with(BOM)) pos_ = BOM.size();
        scan.content = pos_;
        while (pos_ < s_.size()) {
            Statement st;
            st.begin = pos_;
            skip_blanks();
            if (at_line_end()) {
                st.kind = LineKind::blank;
            } else if (s_[pos_] == '#') {
                st.kind = LineKind::comment;
                skip_comment();
            } else if (s_[pos_] == '[') {
                st.kind = LineKind::header;
                if (!read_header(st.first_key)) return std::nullopt;
            } else {
                st.kind = LineKind::keyval;
                if (!read_keyval(st.first_key)) return std::nullopt;
            }
            skip_blanks();
            if (pos_ < s_.size() && s_[pos_] == '#') skip_comment();
            // After a header's closing bracket only blanks and a comment may follow, so `[a] b`
            // ends the scan here.
            if (!at_line_end()) return std::nullopt;
            pos_ = line_end_after(pos_);
            st.end = pos_;
            scan.statements.push_back(std::move(st));
        }
        return scan;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;

    bool at_line_end() const {
        return pos_ >= s_.size() || s_[pos_] == '\n' || (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n');
    }
    // `p` must be at a line end in the sense of at_line_end: only its first byte is looked at, and
    // a '\r' is taken to have its '\n' behind it.
    std::size_t line_end_after(std::size_t p) const {
        if (p >= s_.size()) return s_.size();
        return s_[p] == '\r' ? p + 2 : p + 1;
    }
    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    void skip_comment() {
        while (pos_ < s_.size() && !at_line_end()) ++pos_;
    }

    // The two brackets of an array header must stand together at both ends, while blanks are
    // accepted around the key: `[[ a ]]` passes, but `[ [a] ]` fails because no key starts with a
    // bracket.
    bool read_header(std::string& first) {
        ++pos_;
        const bool array = pos_ < s_.size() && s_[pos_] == '[';
        if (array) ++pos_;
        skip_blanks();
        if (!read_key(first)) return false;
        skip_blanks();
        if (pos_ >= s_.size() || s_[pos_] != ']') return false;
        ++pos_;
        if (array) {
            if (pos_ >= s_.size() || s_[pos_] != ']') return false;
            ++pos_;
        }
        return true;
    }

    bool read_keyval(std::string& first) {
        if (!read_key(first)) return false;
        skip_blanks();
        if (pos_ >= s_.size() || s_[pos_] != '=') return false;
        ++pos_;
        return skip_value();
    }

    // A dotted key; `first` receives the decoded first segment.
    bool read_key(std::string& first) {
        bool first_segment = true;
        while (true) {
            std::string segment;
            if (!read_key_segment(segment)) return false;
            // Later segments are read only to check them and step over them, since a line belongs
            // to the root item named by its first segment: `a.b.c = 1` counts as part of `a`.
            if (first_segment) first = std::move(segment);
            first_segment = false;
            skip_blanks();
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                skip_blanks();
                continue;
            }
            return true;
        }
    }

    bool read_key_segment(std::string& out) {
        if (pos_ >= s_.size()) return false;
        const char c = s_[pos_];
        if (c == '"') return read_basic_string(&out);
        if (c == '\'') return read_literal_string(&out);
        const std::size_t begin = pos_;
        while (pos_ < s_.size() && is_bare_key_char(s_[pos_])) ++pos_;
        out = std::string(s_.substr(begin, pos_ - begin));
        // A bare key needs at least one character, whereas the quoted forms above may be empty.
        return pos_ > begin;
    }

    // With `out` null the string is stepped over without being built, as skip_value needs it; its
    // escapes are checked either way.
    bool read_basic_string(std::string* out) {
        ++pos_;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\n' || c == '\r') return false;
            if (c == '\\') {
                if (!read_escape(out)) return false;
                continue;
            }
            if (out) *out += c;
            ++pos_;
        }
        return false;
    }

    bool read_escape(std::string* out) {
        if (pos_ + 1 >= s_.size()) return false;
        const char e = s_[pos_ + 1];
        // Moves past the backslash and its letter together, so the caller's loop doesn't take an
        // escaped quote for the closing one.
        pos_ += 2;
        char plain = 0;
        switch (e) {
            case 'b': plain = '\b'; break;
            case 't': plain = '\t'; break;
            case 'n': plain = '\n'; break;
            case 'f': plain = '\f'; break;
            case 'r': plain = '\r'; break;
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case 'u':
            case 'U': {
                const std::size_t digits = e == 'u' ? 4 : 8;
                if (pos_ + digits > s_.size()) return false;
                std::uint32_t cp = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    const int d = hex_value(s_[pos_ + i]);
                    if (d < 0) return false;
                    cp = (cp << 4) | static_cast<std::uint32_t>(d);
                }
                pos_ += digits;
                // Surrogate halves and values past the last code point are not characters and have
                // no valid UTF-8 form.
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
                if (out) core::json::append_utf8(*out, cp);
                return true;
            }
            default: return false;
        }
        if (out) *out += plain;
        return true;
    }

    bool read_literal_string(std::string* out) {
        ++pos_;
        const std::size_t begin = pos_;
        while (pos_ < s_.size() && s_[pos_] != '\'') {
            if (s_[pos_] == '\n' || s_[pos_] == '\r') return false;
            ++pos_;
        }
        if (pos_ >= s_.size()) return false;
        if (out) *out = std::string(s_.substr(begin, pos_ - begin));
        ++pos_;
        return true;
    }

    // Past a multi-line string whose delimiter (""" or ''') starts at pos_. Up to two more
    // quote characters may stand right before the closing delimiter.
    bool skip_multiline_string(char quote) {
        const std::string delimiter(3, quote);
        pos_ += 3;
        while (pos_ < s_.size()) {
            if (quote == '"' && s_[pos_] == '\\') {
                // The escaped character is stepped over too, so the quote in `\"""` doesn't count
                // towards the delimiter. If the backslash is the last byte, pos_ ends up one past
                // the size, the loop stops and the string counts as unclosed.
                pos_ += 2;
                continue;
            }
            if (s_.compare(pos_, 3, delimiter) == 0) {
                pos_ += 3;
                // Quotes left behind here would look to skip_value like the start of another
                // string. In `"""a"""""` the first three quotes after the `a` match, and the last
                // two are taken by this loop.
                for (int extra = 0; extra < 2 && pos_ < s_.size() && s_[pos_] == quote; ++extra) ++pos_;
                return true;
            }
            ++pos_;
        }
        return false;
    }

    // Past a value: up to the first line end outside strings, comments, arrays and inline
    // tables.
    bool skip_value() {
        std::size_t depth = 0;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '"' || c == '\'') {
                // The three-quote test has to come first, because the single-line reader would
                // take the first two quotes of `"""` for an empty string. A real empty string `""`
                // fails the comparison and goes to that reader.
                bool ok = s_.compare(pos_, 3, std::string(3, c)) == 0
                              ? skip_multiline_string(c)
                              : (c == '"' ? read_basic_string(nullptr) : read_literal_string(nullptr));
                if (!ok) return false;
            } else if (c == '#') {
                // Quotes and brackets inside a comment must not count, as in the array line `1, #
                // ]`.
                skip_comment();
            } else if (c == '[' || c == '{') {
                // Arrays and inline tables share one count, which doesn't record the kind of
                // bracket. For `[1, {b = 2}]` depth goes 1, 2, 1, 0, and only at 0 does a line end
                // finish the value.
                ++depth;
                ++pos_;
            } else if (c == ']' || c == '}') {
                if (depth == 0) return false;
                --depth;
                ++pos_;
            } else if (at_line_end()) {
                if (depth == 0) return true;
                pos_ = line_end_after(pos_);
            } else {
                ++pos_;
            }
        }
        // The text ran out without a line end, which is fine for its last value as long as no
        // bracket is still open.
        return depth == 0;
    }
};

// A half-open byte range, valid only for the text whose scan it came from.
struct Range {
    std::size_t begin;
    std::size_t end;
};

// The pieces of one root item, in document order.
struct ItemPieces {
    std::vector<Range> root;      // key/value lines of the root section
    std::vector<Range> sections;  // tables with what stands beneath them
};

// Comment lines directly above a statement go with it when it is removed, replaced or copied. A
// blank line breaks the run, so a comment set apart by one stays where it is.
std::size_t attached_begin(const Scan& scan, std::size_t index) {
    std::size_t j = index;
    while (j > 0 && scan.statements[j - 1].kind == LineKind::comment) --j;
    return scan.statements[j].begin;
}

// Where each header's piece begins (its comment lines included), and the text's end.
std::vector<std::size_t> section_bounds(const Scan& scan, std::size_t text_size, std::vector<std::size_t>& headers) {
    std::vector<std::size_t> bounds;
    for (std::size_t i = 0; i < scan.statements.size(); ++i) {
        if (scan.statements[i].kind != LineKind::header) continue;
        headers.push_back(i);
        bounds.push_back(attached_begin(scan, i));
    }
    // One entry more than there are headers, so that find_items can take bounds[h + 1] as the end
    // of the last section too.
    bounds.push_back(text_size);
    return bounds;
}

// The pieces of every root item whose name `listed` accepts, in document order.
template <class Listed>
ItemPieces find_items(const Scan& scan, std::size_t text_size, Listed listed) {
    ItemPieces pieces;
    std::vector<std::size_t> headers;
    const std::vector<std::size_t> bounds = section_bounds(scan, text_size, headers);
    // Key/value lines below a header belong to that header's table, so the search for root lines
    // stops at the first one.
    const std::size_t first_header = headers.empty() ? scan.statements.size() : headers.front();
    for (std::size_t i = 0; i < first_header; ++i) {
        const Statement& st = scan.statements[i];
        if (st.kind == LineKind::keyval && listed(st.first_key)) pieces.root.push_back({attached_begin(scan, i), st.end});
    }
    for (std::size_t h = 0; h < headers.size(); ++h) {
        // `[a]`, `[a.b]` and `[[a]]` all match `a`. A piece runs up to the comments attached to
        // the next header, blank lines before them included, so neighbouring sections of one item
        // touch exactly; replace_pieces and copy_pieces compare offsets for equality and rely on
        // this.
        if (listed(scan.statements[headers[h]].first_key)) pieces.sections.push_back({bounds[h], bounds[h + 1]});
    }
    return pieces;
}

ItemPieces find_item(const Scan& scan, std::size_t text_size, std::string_view key) {
    return find_items(scan, text_size, [&](const std::string& name) { return name == key; });
}

std::size_t start_of_line_before(std::string_view text, std::size_t pos) {
    // `pos` is a line start; the line before it ends at pos.
    if (pos == 0) return 0;
    // The search starts at pos - 2 to skip the '\n' that ends the line itself. In "a\nb\n" with
    // pos 4 it starts at 2, finds the '\n' at 1 and gives 2. With pos 1 the line is a lone '\n'
    // that starts at 0.
    const std::size_t nl = pos >= 2 ? text.rfind('\n', pos - 2) : NONE;
    return nl == NONE ? 0 : nl + 1;
}

bool is_blank_line(std::string_view line) { return line.find_first_not_of(" \t\r\n") == NONE; }

std::size_t end_of_line(std::string_view text, std::size_t pos) {
    const std::size_t nl = text.find('\n', pos);
    return nl == NONE ? text.size() : nl + 1;
}

bool ends_with_newline(std::string_view text) { return !text.empty() && text.back() == '\n'; }

// Removes merged ranges from the back, each with the blank-line rules.
void remove_ranges(std::string& text, std::size_t content, std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const Range& r : ranges) {
        // Touching ranges are joined as well as overlapping ones, so the blank-line rules below
        // look at what surrounds the whole gap and not at a neighbour that is about to go.
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    // Working from the back keeps the offsets of the earlier ranges valid.
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
        std::size_t b = it->begin;
        std::size_t e = it->end;
        const std::string_view view(text);
        // `e` can lie past the end here, not just at it, when removing a later range also took the
        // line end before it. Dropping b and [t] from "a=1\nb=2\n\n[t]" first leaves "a=1\nb=2", 7
        // bytes, while b's range is 4 to 8; erase cuts the count to what is there, and "a=1"
        // remains.
        if (e >= text.size()) {
            if (b > content) {
                const std::size_t above = std::max(content, start_of_line_before(view, b));
                if (is_blank_line(view.substr(above, b - above))) b = above;
            }
            // A text without a final line end stays without one: once the last item is gone, the
            // line end above it goes too, both bytes if it is "\r\n".
            if (!ends_with_newline(view) && b > content && view[b - 1] == '\n') {
                b -= (b >= 2 + content && view[b - 2] == '\r') ? 2 : 1;
            }
        } else {
            // The start of the content counts as a blank line above, so removing the first item
            // doesn't leave the text opening with an empty line.
            bool blank_above = b == content;
            if (!blank_above) {
                const std::size_t above = std::max(content, start_of_line_before(view, b));
                blank_above = is_blank_line(view.substr(above, b - above));
            }
            const std::size_t below = end_of_line(view, e);
            // With blank lines on both sides, the one below goes as well, so the gap doesn't
            // double. Removing b from "a = 1\n\nb = 2\n\nc = 3\n" widens the range from 7-13 to
            // 7-14 and leaves "a = 1\n\nc = 3\n".
            if (blank_above && is_blank_line(view.substr(e, below - e)) && below > e) e = below;
        }
        text.erase(b, e - b);
    }
}

// "\r\n" or "\n" when every line end of the text is one, else "" (none, or mixed).
std::string newline_style(std::string_view text) {
    std::size_t lf = 0;
    std::size_t crlf = 0;
    for (std::size_t nl = text.find('\n'); nl != NONE; nl = text.find('\n', nl + 1)) {
        ++(nl > 0 && text[nl - 1] == '\r' ? crlf : lf);
    }
    if (lf > 0 && crlf == 0) return "\n";
    if (crlf > 0 && lf == 0) return "\r\n";
    return "";
}

// The text with its line ends in the given style ("" keeps them).
std::string with_newlines(std::string_view text, std::string_view style) {
    if (style.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The '\r' of a pair is dropped because the '\n' after it writes the whole style. A '\r'
        // on its own is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') {
            out += style;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Drops trailing blank lines; the text then ends with exactly one line end.
std::string trimmed_block(std::string_view text, std::string_view newline) {
    std::string_view t = text;
    while (!t.empty()) {
        const std::size_t last_begin = start_of_line_before(t, t.size());
        const std::string_view last = t.substr(last_begin);
        // `last_begin` is right only for a text that ends with a line end, so an unfinished last
        // line stops the loop before it is used.
        if (!ends_with_newline(t)) break;
        if (!is_blank_line(last)) break;
        t = t.substr(0, last_begin);
    }
    std::string out(t);
    if (!out.empty() && !ends_with_newline(out)) out += newline;
    return out;
}

// The text of a group of pieces, contiguous runs copied whole, each ending with one line
// end and without the blank lines at its end.
std::string copy_pieces(std::string_view text, const std::vector<Range>& pieces, std::string_view newline) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t begin = pieces[i].begin;
        std::size_t end = pieces[i].end;
        while (i + 1 < pieces.size() && pieces[i + 1].begin == end) end = pieces[++i].end;
        // Touching pieces are joined before trimming, so blank lines between the sections of one
        // run are kept and only those at the run's end go.
        out += trimmed_block(text.substr(begin, end - begin), newline);
    }
    return out;
}

// The length of a block without the blank lines at its end.
std::size_t content_length(std::string_view block) {
    // The same walk as in trimmed_block, but it measures the old text without adding a line end,
    // so replace_pieces can tell whether the last line had one.
    std::string_view t = block;
    while (!t.empty() && ends_with_newline(t)) {
        const std::size_t last_begin = start_of_line_before(t, t.size());
        if (!is_blank_line(t.substr(last_begin))) break;
        t = t.substr(0, last_begin);
    }
    return t.size();
}

std::string without_final_newline(std::string text) {
    if (ends_with_newline(text)) text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// Every piece of the items whose names are listed.
std::vector<Range> pieces_of(const Scan& scan, std::size_t text_size, const std::vector<std::string_view>& keys) {
    ItemPieces pieces = find_items(scan, text_size, [&](const std::string& name) {
        return std::find(keys.begin(), keys.end(), name) != keys.end();
    });
    pieces.root.insert(pieces.root.end(), pieces.sections.begin(), pieces.sections.end());
    return pieces.root;
}

// Writes `block` in place of the first run of touching pieces (its trailing blank lines
// stay) and removes the other pieces.
void replace_pieces(std::string& text, std::size_t content, const std::vector<Range>& pieces, std::string block) {
    // `pieces` must not be empty, which put_block makes sure of, and must be in document order.
    Range first = pieces.front();
    std::size_t next = 1;
    while (next < pieces.size() && pieces[next].begin == first.end) first.end = pieces[next++].end;
    // The other pieces all stand after the first run, so removing them leaves first.begin valid.
    remove_ranges(text, content, std::vector<Range>(pieces.begin() + static_cast<std::ptrdiff_t>(next), pieces.end()));
    // The removal can shorten the text to before first.end: with "a.x=1\n\na.y=2" the first piece
    // is 0 to 6, but only the 5 bytes "a.x=1" remain. substr then stops at the end of the text.
    const std::string_view old = std::string_view(text).substr(first.begin, first.end - first.begin);
    const std::size_t keep = content_length(old);
    // If the old item was the unfinished last line of the text, the new one is left unfinished
    // too.
    if (!ends_with_newline(old.substr(0, keep))) block = without_final_newline(std::move(block));
    text.replace(first.begin, keep, block);
}

// One blank line separates the block from what is above it, and a text without a final line end
// stays so: "a = 1" with the block "[t]\nx = 2\n" becomes "a = 1\n\n[t]\nx = 2". A text that is
// empty or only a byte order mark gets the bare block.
void append_block(std::string& text, std::size_t content, const std::string& block, const std::string& newline) {
    if (text.size() == content) {
        text += block;
    } else if (!ends_with_newline(text)) {
        text += newline + newline + without_final_newline(block);
    } else {
        text += newline + block;
    }
}

// Root lines have to go above the first header, or they would become part of that header's table.
// They follow the last root key/value if there is one.
void insert_root_lines(std::string& text, const Scan& scan, const std::string& block, const std::string& newline) {
    std::optional<std::size_t> last_keyval;
    std::optional<std::size_t> first_header;
    for (std::size_t i = 0; i < scan.statements.size(); ++i) {
        const LineKind kind = scan.statements[i].kind;
        if (kind == LineKind::header) {
            first_header = i;
            break;
        }
        if (kind == LineKind::keyval) last_keyval = i;
    }
    if (last_keyval) {
        const std::size_t pos = scan.statements[*last_keyval].end;
        if (pos == text.size() && !ends_with_newline(text)) {
            text += newline + without_final_newline(block);
        } else {
            text.insert(pos, block);
        }
    } else if (first_header) {
        // Goes in above the header's own comments, so that these stay attached to it.
        text.insert(attached_begin(scan, *first_header), block + newline);
    } else {
        append_block(text, scan.content, block, newline);
    }
}

// Writes the block of one kind of the owned item's pieces: in place of the old pieces,
// or by `add` when there are none; an empty block only removes the old pieces.
template <class Add>
void put_block(std::string& text, std::size_t content, const std::vector<Range>& old, const std::string& block,
               Add add) {
    if (old.empty()) {
        if (!block.empty()) add();
    } else if (block.empty()) {
        remove_ranges(text, content, old);
    } else {
        replace_pieces(text, content, old, block);
    }
}

}  // namespace

// Withdrawn items go first, then the owned item's tables are written, then its root lines. The
// result is none when either text fails to scan, a scan after an edit fails, or `desired` has no
// piece of the owned item.
std::optional<std::string> splice_toml(std::string_view current, const std::vector<std::string>& withdrawn,
                                       std::optional<TomlOwnedItem> owned) {
    std::string text(current);
    std::optional<Scan> scan = Scanner(text).run();
    if (!scan) return std::nullopt;
    std::vector<std::string_view> removed;
    for (const std::string& key : withdrawn) {
        // The owned item is replaced where it stands rather than withdrawn and appended,
        // so that setting the same contribution again changes no byte.
        if (!owned || key != owned->key) removed.push_back(key);
    }
    // These ranges come from the scan of the untouched text, so all the withdrawn items must be
    // removed in a single call.
    if (!removed.empty()) remove_ranges(text, scan->content, pieces_of(*scan, text.size(), removed));
    if (!owned) return text;

    std::optional<Scan> wanted_scan = Scanner(owned->desired).run();
    if (!wanted_scan) return std::nullopt;
    const ItemPieces wanted = find_item(*wanted_scan, owned->desired.size(), owned->key);
    if (wanted.root.empty() && wanted.sections.empty()) return std::nullopt;
    // The block takes on the line ends of the text: a "\n" block put into a "\r\n" text is
    // rewritten to "\r\n". If the text has none or a mix, `style` is empty and the block keeps its
    // own, and `newline` falls back to the style of `desired`, then to "\n".
    const std::string style = newline_style(text);
    std::string newline = style.empty() ? newline_style(owned->desired) : style;
    if (newline.empty()) newline = "\n";
    const std::string root_block = with_newlines(copy_pieces(owned->desired, wanted.root, newline), style);
    const std::string section_block = with_newlines(copy_pieces(owned->desired, wanted.sections, newline), style);

    // Tables first: they stand after the root section, so the root offsets found next are
    // those of the text the tables leave.
    scan = Scanner(text).run();
    if (!scan) return std::nullopt;
    put_block(text, scan->content, find_item(*scan, text.size(), owned->key).sections, section_block,
              [&] { append_block(text, scan->content, section_block, newline); });
    // The table edit may have changed the text, so the statements are read afresh before root
    // offsets are used.
    scan = Scanner(text).run();
    if (!scan) return std::nullopt;
    put_block(text, scan->content, find_item(*scan, text.size(), owned->key).root, root_block,
              [&] { insert_root_lines(text, *scan, root_block, newline); });
    return text;
}

}  // namespace vss::engine
