/*
 * Turns the store's records into JSON text and back, and compares what was observed at a path with
 * what was recorded. Writers build the text by hand in a fixed member order and check the size at
 * the end. Readers run in layers: parse_record yields one value, record_members lines its members
 * up with a table, and the record_ functions take out typed values, each step refusing on the
 * first mismatch. The comparisons differ in whether device and inode count, so choosing between
 * them decides which replacements of a file go unnoticed.
 */
#include "core/forward/change_records.hpp"

#include <algorithm>
#include <array>

#include "core/digest/sha256.hpp"
#include "core/forward/forward_error.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "core/state/record_fields.hpp"

namespace vss::core::forward {

namespace {

constexpr std::array<RecordMember, 4> STAMP_MEMBERS = {{{"identity"}, {"digest"}, {"length"}, {"mode"}}};
constexpr std::array<RecordMember, 2> OBSERVATION_MEMBERS = {{{"parents"}, {"file", true}}};
// decode_metadata uses these positions as indexes and cuts the list from the end for shorter
// arrays, so a new member can only go last.
constexpr std::array<RecordMember, 5> METADATA_MEMBERS = {
    {{"path"}, {"before"}, {"after"}, {"landing", true}, {"landed", true}}};
// The members an array form of the metadata may stop after: the landing and the mark may
// be left out from the end.
constexpr std::size_t METADATA_REQUIRED_MEMBERS = 3;

// Stands in for optional members that are missing. It has static lifetime, so the pointers
// record_members hands out to it stay valid after the call.
const json::Value NULL_VALUE;

// The limit is checked on the finished text and is inclusive: exactly RECORD_BYTE_LIMIT bytes
// pass, as they do in parse_record, so what is written can be read back.
Result<std::string> bounded(std::string text) {
    if (text.size() > RECORD_BYTE_LIMIT) return forward_refusal();
    return text;
}

void write_string(std::string_view text, std::string& out) { json::write_canonical_json_string(text, out); }

void write_stamp(const Stamp& stamp, std::string& out) {
    out += "{\"identity\":";
    write_identity_pair(stamp.identity.device, stamp.identity.inode, out);
    out += ",\"digest\":";
    write_string(stamp.digest, out);
    out += ",\"length\":" + std::to_string(stamp.length);
    out += ",\"mode\":" + std::to_string(stamp.mode) + "}";
}

Result<IdentityPair> decode_pair_value(const json::Value& value) {
    const json::Array* items = value.as_array();
    if (items == nullptr || items->size() != 2) return forward_refusal();
    VSS_TRY(std::uint64_t device, record_u64((*items)[0]));
    VSS_TRY(std::uint64_t inode, record_u64((*items)[1]));
    return IdentityPair{device, inode};
}

// Null and a missing member arrive here alike, since record_members supplies null for a missing
// one; both mean that no file was there.
Result<std::optional<Stamp>> decode_optional_stamp(const json::Value& value) {
    if (value.is_null()) return std::optional<Stamp>();
    VSS_TRY(std::vector<const json::Value*> members, record_members(value, STAMP_MEMBERS));
    Stamp stamp;
    VSS_TRY(stamp.identity, decode_pair_value(*members[0]));
    VSS_TRY(stamp.digest, record_text(*members[1]));
    VSS_TRY(stamp.length, record_u64(*members[2]));
    VSS_TRY(stamp.mode, record_u32(*members[3]));
    return std::optional<Stamp>(std::move(stamp));
}

Result<ParentMap> decode_parent_identities(const json::Value& value) {
    const json::Object* members = value.as_object();
    if (members == nullptr) return forward_refusal();
    ParentMap parents;
    for (const json::Member& member : *members) {
        VSS_TRY(IdentityPair pair, decode_pair_value(member.value));
        // emplace leaves an existing key alone and reports it, so a directory named twice refuses
        // the record instead of the first entry silently winning.
        if (!parents.emplace(member.key, pair).second) return forward_refusal();
    }
    return parents;
}

Result<Observation> decode_observation(const json::Value& value) {
    VSS_TRY(std::vector<const json::Value*> members, record_members(value, OBSERVATION_MEMBERS));
    Observation observation;
    VSS_TRY(observation.parents, decode_parent_identities(*members[0]));
    VSS_TRY(observation.file, decode_optional_stamp(*members[1]));
    return observation;
}

// Unlike a stamp, this has only the array form of exactly three elements, in the order digest,
// length, mode; null means a removal.
Result<std::optional<RecordedAfter>> decode_after(const json::Value& value) {
    if (value.is_null()) return std::optional<RecordedAfter>();
    const json::Array* items = value.as_array();
    if (items == nullptr || items->size() != 3) return forward_refusal();
    RecordedAfter after;
    VSS_TRY(after.digest, record_text((*items)[0]));
    VSS_TRY(after.length, record_u64((*items)[1]));
    VSS_TRY(after.mode, record_u32((*items)[2]));
    return std::optional<RecordedAfter>(std::move(after));
}

}  // namespace

IdentityPair identity_pair_of(const struct stat& st) {
    return IdentityPair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<ChangeContent> make_change_content(std::string bytes, std::uint32_t mode) {
    // Each number from 0400 to 0777 has the owner's read bit set, so the plain range check also
    // ensures that the owner can read the file; 0377 is refused, and so is 01644 with its extra
    // bit.
    if (mode < CHANGE_MODE_MIN || mode > CHANGE_MODE_MAX || bytes.size() > CHANGE_CONTENT_LIMIT) {
        return forward_refusal();
    }
    return ChangeContent(std::move(bytes), mode);
}

bool validate_record_name(std::string_view name) {
    if (name.empty() || name.size() > RECORD_NAME_BYTE_LIMIT) return false;
    if (!json::is_valid_utf8(name)) return false;
    // NUL, ":" and "\" are single bytes that never occur inside a multi-byte sequence.
    if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
    // Segments are one more than the slashes: "a/b/c" has two slashes and three segments. Counting
    // first refuses an overlong path before any segment is examined.
    std::size_t segments = 1;
    for (char c : name) segments += c == '/' ? 1 : 0;
    if (segments > RECORD_NAME_SEGMENT_LIMIT) return false;
    std::size_t start = 0;
    // Walks the segments from left to right. A leading, doubled or trailing slash shows up as an
    // empty segment: for "a/" the second pass starts at 2, the end of the name, and finds nothing
    // there.
    while (true) {
        std::size_t slash = name.find('/', start);
        std::string_view segment = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // The test for empty must come before the calls to back() below, which need at least one
        // character.
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (segment.back() == '.' || segment.back() == ' ') return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

void write_identity_pair(std::uint64_t device, std::uint64_t inode, std::string& out) {
    out += '[';
    out += std::to_string(device);
    out += ',';
    out += std::to_string(inode);
    out += ']';
}

Result<std::string> encode_owner_identity(const IdentityPair& pair) {
    std::string out;
    write_identity_pair(pair.device, pair.inode, out);
    return bounded(std::move(out));
}

Result<IdentityPair> decode_owner_identity(std::string_view bytes) {
    VSS_TRY(json::Value value, parse_record(bytes));
    return decode_pair_value(value);
}

// Parents are written in the map's byte order, so equal changes give equal text. A change of "a/f"
// with parent "a" at device 1, inode 2, no file before and a removal after gives
// {"path":"a/f","before":{"parents":{"a":[1,2]},"file":null},"after":null}.
Result<std::string> encode_metadata(const ForwardChange& change) {
    if (!validate_record_name(change.path)) return forward_refusal();
    std::string out = "{\"path\":";
    write_string(change.path, out);
    out += ",\"before\":{\"parents\":{";
    bool first = true;
    for (const auto& [key, pair] : change.before.parents) {
        // The path was checked by validate_record_name, but the parent keys and the stamp's digest
        // come from the caller unchecked, so each is tested before it is written as a JSON string.
        if (!json::is_valid_utf8(key)) return forward_refusal();
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        write_identity_pair(pair.device, pair.inode, out);
    }
    out += "},\"file\":";
    if (change.before.file) {
        if (!json::is_valid_utf8(change.before.file->digest)) return forward_refusal();
        write_stamp(*change.before.file, out);
    } else {
        out += "null";
    }
    out += "},\"after\":";
    if (change.after) {
        out += '[';
        // Only digest, length and mode are recorded; the bytes themselves are not part of the
        // metadata, so decode_metadata cannot give back a ChangeContent.
        write_string(sha256_digest_text(change.after->content()), out);
        out += ',' + std::to_string(change.after->content().size());
        out += ',' + std::to_string(change.after->mode()) + ']';
    } else {
        out += "null";
    }
    if (change.landing) {
        out += ",\"landing\":";
        write_identity_pair(change.landing->device, change.landing->inode, out);
    }
    // The object form names its members, so the mark can stand without a landing, and a change
    // that has not landed gets no member at all rather than false.
    if (change.landed) out += ",\"landed\":true";
    out += '}';
    return bounded(std::move(out));
}

Result<Metadata> decode_metadata(std::string_view bytes) {
    VSS_TRY(json::Value value, parse_record(bytes));
    // The array form has no element for a landing or a mark not recorded.
    std::span<const RecordMember> expected = METADATA_MEMBERS;
    // An array of three or four elements is matched against just as many members. Other lengths
    // keep the full list of five, so record_members refuses two or six. An object also keeps the
    // full list and gets null for what it leaves out.
    if (const json::Array* items = value.as_array();
        items != nullptr && items->size() >= METADATA_REQUIRED_MEMBERS && items->size() < METADATA_MEMBERS.size()) {
        expected = expected.first(items->size());
    }
    VSS_TRY(std::vector<const json::Value*> members, record_members(value, expected));
    Metadata metadata;
    VSS_TRY(metadata.path, record_text(*members[0]));
    if (!validate_record_name(metadata.path)) return forward_refusal();
    VSS_TRY(metadata.before, decode_observation(*members[1]));
    VSS_TRY(metadata.after, decode_after(*members[2]));
    // The size is tested first because a shortened array yields only three or four pointers;
    // reading index 3 or 4 without it could run past the end.
    if (members.size() > 3 && !members[3]->is_null()) {
        VSS_TRY(IdentityPair landing, decode_pair_value(*members[3]));
        metadata.landing = landing;
    }
    if (members.size() > 4 && !members[4]->is_null()) {
        // Only a mark that is there is written; a false one is no record of this program's.
        if (members[4]->as_bool() != std::optional<bool>(true)) return forward_refusal();
        metadata.landed = true;
    }
    return metadata;
}

// The texts are checked before writing, so a value that holds invalid UTF-8 is refused as a whole
// and no partial text is returned.
Result<std::string> encode_json_blob(const json::Value& value) {
    if (!require_utf8_texts(value)) return forward_refusal();
    return bounded(json::to_compact(value));
}

Result<json::Value> decode_json_blob(std::string_view bytes) {
    if (bytes.size() > RECORD_BYTE_LIMIT) return forward_refusal();
    json::ReadOptions options;
    // These columns hold arbitrary values, so repeated members are kept as they stand, whereas
    // parse_record refuses them.
    options.duplicates = json::Duplicates::keep;
    auto value = json::parse(bytes, options);
    if (!value) return forward_refusal();
    return std::move(*value);
}

bool same_stamp(const Stamp& a, const Stamp& b) { return a == b; }

// The strict comparison: device and inode of the file and of each parent must match too, so a file
// replaced by an identical copy counts as different.
bool same_observation(const Observation& a, const Observation& b) {
    if (a.parents != b.parents) return false;
    if (!a.file || !b.file) return !a.file && !b.file;
    return same_stamp(*a.file, *b.file);
}

// Leaves out the identity. A file rewritten with the same bytes and mode under a new inode
// matches; a changed permission bit does not.
bool same_recorded_content(const Stamp& observed, const Stamp& recorded) {
    return observed.digest == recorded.digest && observed.length == recorded.length && observed.mode == recorded.mode;
}

bool same_parent_names(const ParentMap& a, const ParentMap& b) {
    // Both maps are sorted by key, so walking them in step compares the sets of names; maps of
    // different size are unequal.
    return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.first == y.first; });
}

bool unchanged_since_recorded(const Observation& observed, const Observation& recorded) {
    if (!same_parent_names(observed.parents, recorded.parents)) return false;
    if (!observed.file || !recorded.file) return !observed.file && !recorded.file;
    return same_recorded_content(*observed.file, *recorded.file);
}

Result<json::Value> parse_record(std::string_view bytes) {
    if (bytes.size() > RECORD_BYTE_LIMIT) return forward_refusal();
    json::ReadOptions options;
    options.duplicates = json::Duplicates::refuse;
    auto value = json::parse(bytes, options);
    if (!value) return forward_refusal();
    return std::move(*value);
}

// The pointers refer into the given record, or to NULL_VALUE, so the record must outlive them. An
// object with only "path", "before" and "after", matched against METADATA_MEMBERS, gives those
// three values followed by two nulls.
Result<std::vector<const json::Value*>> record_members(const json::Value& record,
                                                       std::span<const RecordMember> members) {
    std::vector<const json::Value*> found(members.size(), nullptr);
    if (const json::Array* items = record.as_array()) {
        if (items->size() != members.size()) return forward_refusal();
        for (std::size_t i = 0; i < members.size(); ++i) found[i] = &(*items)[i];
        return found;
    }
    const json::Object* object = record.as_object();
    if (object == nullptr) return forward_refusal();
    for (const json::Member& member : *object) {
        std::size_t i = 0;
        while (i < members.size() && members[i].name != member.key) ++i;
        // Stops at a name that is not in the table, and at a second value for a member already
        // found, even when the parser let repeats through.
        if (i == members.size() || found[i] != nullptr) return forward_refusal();
        found[i] = &member.value;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (found[i] == nullptr) {
            if (!members[i].optional) return forward_refusal();
            found[i] = &NULL_VALUE;
        }
    }
    return found;
}

Result<std::string> record_text(const json::Value& value) {
    const std::string* text = value.as_string();
    if (text == nullptr) return forward_refusal();
    return *text;
}

Result<std::uint64_t> record_u64(const json::Value& value) {
    // Tests the kind and converts nothing, so a string of digits or a value the reader holds as
    // another kind of number is refused.
    if (value.kind() != json::Kind::unsigned_integer) return forward_refusal();
    return value.unsigned_value();
}

Result<std::uint32_t> record_u32(const json::Value& value) {
    VSS_TRY(std::uint64_t number, record_u64(value));
    // Checked before the cast, which would otherwise wrap: 4294967296 would become 0.
    if (number > UINT32_MAX) return forward_refusal();
    return static_cast<std::uint32_t>(number);
}

}  // namespace vss::core::forward
