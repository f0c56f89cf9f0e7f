#pragma once
// The three JSON writers: compact (protocol answers, member order kept), pretty (two-space
// indentation, for files a person reads) and canonical (digest inputs and state files).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"

namespace vss::core::json {

// No whitespace; members in insertion order; floats in shortest round-trip form.
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

// Compact JSON written in pieces, for an answer too large to be worth holding whole: the
// calls describe one value, and its text (the bytes write_compact gives for that value)
// is handed to the sink whenever about CHUNK bytes have gathered, and at finish.
//
//   CompactStream out(sink);
//   out.begin_object(); out.key("a"); out.value(v); out.key("b"); out.begin_array(); ...
//   out.end(); out.end();
//   if (!out.finish()) ...the output failed...
//
// The calls must describe a well-formed value: a key only directly inside an object and
// before each of its members, and every begin ended. After the sink refuses a piece,
// nothing more is handed to it, and finish answers false.
class CompactStream {
public:
    static constexpr std::size_t CHUNK = 64u << 10;
    // Takes one piece of the text; false when it could not.
    using Sink = std::function<bool(std::string_view)>;

    explicit CompactStream(Sink sink);

    void begin_object();
    void begin_array();
    void end();  // of the innermost open object or array
    void key(std::string_view name);
    // An element, or the value of the member just named.
    void value(const Value& value);
    void string(std::string_view text);
    // Hands over what has gathered; false when any piece could not be handed over.
    bool finish();

private:
    void separate();
    void flush_full();
    void flush();

    Sink sink_;
    std::string buffer_;
    std::string closers_;      // of the open containers, innermost last
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
    bool failed_ = false;
};

// Two-space indentation, "key": value, one element per line, empty containers as [] / {}.
std::string to_pretty(const Value& value);

// Writes a string literal with the escapes shared by every writer: quotation mark,
// reverse solidus, the five short control escapes, other controls as \u00xx; everything
// else unchanged.
void write_canonical_json_string(std::string_view text, std::string& out);

// Canonical JSON: members sorted by the UTF-16 code units of their keys, integers only.
// A floating-point number anywhere fails with integrity_mismatch; `out` is then partial.
Result<void> encode_canonical_json(const Value& value, std::string& out);
Result<std::string> to_canonical(const Value& value);

}  // namespace vss::core::json
