#pragma once
// The records the forward operation store keeps: identities as device/inode pairs, what
// was observed at a path (its parent directories and the file's stamp), the metadata text
// of one change, and the JSON columns. Every text is compact JSON in member order (not
// canonical JSON), at most RECORD_BYTE_LIMIT bytes.
//
// Readers refuse more than they accept: input over the limit before parsing, anything
// but JSON whitespace after the one value, nesting of 128 levels or more, a member of
// another name, a member given twice, a missing member (only an Observation's `file` may
// be left out, meaning no file), a wrong type. A record may also be given as an array of
// its members' values in member order, with exactly that many elements. Every failure is
// the forward failure (forward_error.hpp); the parser's own message is dropped.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"

namespace vss::core::forward {

inline constexpr std::size_t RECORD_BYTE_LIMIT = 8388608;        // 8 MiB
inline constexpr std::size_t RECORD_NAME_BYTE_LIMIT = 4096;
inline constexpr std::size_t RECORD_NAME_SEGMENT_LIMIT = 64;
inline constexpr std::size_t CHANGE_CONTENT_LIMIT = 33554432;    // 32 MiB
inline constexpr std::uint32_t CHANGE_MODE_MIN = 0400;
inline constexpr std::uint32_t CHANGE_MODE_MAX = 0777;

// Device and inode, written "[device,inode]".
struct IdentityPair {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const IdentityPair&, const IdentityPair&) = default;
};
IdentityPair identity_pair_of(const struct stat& st);

// Relative directory path ("a", "a/b", ...) to its identity; std::string orders bytes
// as unsigned, which is the order the members are written in.
using ParentMap = std::map<std::string, IdentityPair>;

// What was observed of a regular file.
struct Stamp {
    IdentityPair identity;
    std::string digest;  // digest text of the bytes
    std::uint64_t length = 0;
    std::uint32_t mode = 0;  // permission bits
    friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Observation {
    ParentMap parents;
    std::optional<Stamp> file;  // none: nothing at the path
    friend bool operator==(const Observation&, const Observation&) = default;
};

// The new state of a changed path: its bytes (at most 32 MiB) and its permission bits
// (0o400 to 0o777). Made only by make_change_content, which enforces both bounds.
class ChangeContent {
public:
    const std::string& content() const { return content_; }
    std::uint32_t mode() const { return mode_; }

private:
    friend Result<ChangeContent> make_change_content(std::string bytes, std::uint32_t mode);
    ChangeContent(std::string bytes, std::uint32_t mode) : content_(std::move(bytes)), mode_(mode) {}
    std::string content_;
    std::uint32_t mode_;
};

// Refuses (forward failure, no source) a mode outside 0o400..0o777 or more than 32 MiB.
Result<ChangeContent> make_change_content(std::string bytes, std::uint32_t mode);

// The landing a removal records, which stages nothing: no file has inode 0.
inline constexpr IdentityPair REMOVAL_LANDING{0, 0};

// One planned change: the path (relative to its base directory), what must be there
// before, and what it must become (content, or none for a removal).
struct ForwardChange {
    std::string path;
    Observation before;
    std::optional<ChangeContent> after;
    // Recorded by earlier builds before the change landed: for a write, the identity of its
    // complete staging file; for a removal, REMOVAL_LANDING. It names a staging file that is
    // the operation's own, and says nothing of whether the change has landed.
    std::optional<IdentityPair> landing = std::nullopt;
    // Recorded once this program has seen the path in the change's new state (its bytes and
    // mode, or for a removal no file), after the rename or removal and both flushes: the
    // change has landed, and what stands at the path since is the user's.
    bool landed = false;
};

// A change with its place in the operation's list.
struct SequencedChange {
    std::size_t sequence = 0;
    ForwardChange change;
};

// The `after` of a change as its metadata records it.
struct RecordedAfter {
    std::string digest;
    std::uint64_t length = 0;
    std::uint32_t mode = 0;
};
struct Metadata {
    std::string path;
    Observation before;
    std::optional<RecordedAfter> after;
    std::optional<IdentityPair> landing = std::nullopt;
    bool landed = false;
};

// 1 to 4096 bytes of UTF-8 without NUL, ":" or "\"; at most 64 "/"-separated segments,
// none empty, ".", "..", or ending in "." or a space.
bool validate_record_name(std::string_view name);

void write_identity_pair(std::uint64_t device, std::uint64_t inode, std::string& out);
Result<std::string> encode_owner_identity(const IdentityPair& pair);
Result<IdentityPair> decode_owner_identity(std::string_view bytes);

// {"path":..,"before":{"parents":{..},"file":null|stamp},"after":null|[digest,length,mode]}
// with the digest computed from the content, "landing":[device,inode] where an earlier
// build recorded one, and "landed":true once the change has landed (an array form of the
// record has three elements, four with the landing, or null in its place, five with the
// mark). Refuses an invalid path or a text over 8 MiB.
Result<std::string> encode_metadata(const ForwardChange& change);
Result<Metadata> decode_metadata(std::string_view bytes);

// The context, outcome and cancelled-answer columns: compact JSON of any value, at most
// 8 MiB; a text that JSON cannot carry (not UTF-8) is refused.
Result<std::string> encode_json_blob(const json::Value& value);
Result<json::Value> decode_json_blob(std::string_view bytes);

bool same_stamp(const Stamp& a, const Stamp& b);
bool same_observation(const Observation& a, const Observation& b);

// Whether a path is still as an operation recorded it, for a later run that resumes the
// operation: the same parent directories by name (same_parent_names), and the file absent
// in both or present in both with the same bytes (digest and length) and mode. Device and
// inode are not compared, neither the file's nor its directories': an editor's save, the
// file deleted and put back, or a directory copied and put back in place of the old one
// (as a checkout may do) is the same path for the operation; a swap while a run works is
// caught by that run's own repeated observations.
bool unchanged_since_recorded(const Observation& observed, const Observation& recorded);
bool same_recorded_content(const Stamp& observed, const Stamp& recorded);
// The same directory names on the way down, each of which the observation opened as a
// directory without following a link; their identities are not compared.
bool same_parent_names(const ParentMap& a, const ParentMap& b);

// The reader rules shared by every record of the store, for records defined elsewhere
// (the admission, the journal): parse one value within the limit, repeated members
// refused; then match the record's members, object or array form.
struct RecordMember {
    std::string_view name;
    bool optional = false;  // may be missing (and then reads as null)
};
Result<json::Value> parse_record(std::string_view bytes);
// The value of each member in the given order; null for a missing optional member.
Result<std::vector<const json::Value*>> record_members(const json::Value& record,
                                                       std::span<const RecordMember> members);
Result<std::string> record_text(const json::Value& value);
Result<std::uint64_t> record_u64(const json::Value& value);
Result<std::uint32_t> record_u32(const json::Value& value);

}  // namespace vss::core::forward
