#pragma once
// The strict JSON reader. Each use states its own limits: nesting depth, what to do with a
// repeated object key, whether comments and trailing commas (.jsonc) are allowed, and how
// many values a text may hold. Nothing but whitespace (and comments, where allowed) may
// follow the value. Numbers without fraction or exponent that fit 64 bits are integers;
// every other number, -0 included, is floating-point.

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vss::core::json {

enum class Duplicates : std::uint8_t {
    keep,       // every member stays, in order
    refuse,     // a repeated key is an error
    last_wins,  // the last value replaces the earlier one, at the earlier one's place
};

// Byte span of one member of the root object: from the first byte of its key to the last
// byte of its value (exclusive), as found in the text.
struct RootMemberSpan {
    std::string key;
    std::size_t key_begin = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

// Where one value stands in the text: its first byte, the byte after its last, and the
// index (in the same list) of the first value after it and all it contains. Values are
// listed in document order, so a container's first element or member value is the next
// entry, and its later ones follow each other's `next`.
struct ValueSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next = 0;
};

struct ReadOptions {
    // Arrays and objects nested this many levels deep or more are refused.
    std::size_t max_depth = 128;
    Duplicates duplicates = Duplicates::keep;
    bool allow_comments = false;
    bool allow_trailing_commas = false;
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
    // When set, receives the spans of the root object's members.
    std::vector<RootMemberSpan>* root_spans = nullptr;
    // When set, receives the span of every value (see ValueSpan).
    std::vector<ValueSpan>* value_spans = nullptr;
    // When set, counts the comparisons of member names made to find repeated members, so
    // that a test can tell the cost of a wide object from its members' number.
    std::size_t* name_comparisons = nullptr;
};

struct ReadError {
    std::string message;  // "what at line L column C"
    std::size_t offset = 0;
    bool repeated_member = false;  // refused under Duplicates::refuse
};

// "line L column C" of a byte offset, the form every reader message ends with: lines
// counted from 1, the column being the number of bytes before the offset on its line.
std::string text_position(std::string_view text, std::size_t offset);

std::expected<Value, ReadError> parse(std::string_view text, const ReadOptions& options = {});

// Options for .jsonc files: comments and trailing commas allowed.
ReadOptions jsonc_options();

}  // namespace vss::core::json
