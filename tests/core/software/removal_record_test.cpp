/*
 * Checks the text form of the record that a software removal keeps, and the rules such a record
 * must satisfy. Sample records are built in memory, encoded to JSON, edited as text where a
 * malformed payload is wanted, and decoded again. The rule checks instead change fields of a
 * record and hand it to the checker directly. One test writes through to a real prefix, to show
 * that a payload over the size bound leaves the earlier stored record in place. The tests share
 * only constants and builder functions, so they do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/json/writer.hpp"

#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/removal_record.hpp"
#include "core/software/software_removal.hpp"

namespace vss::core::software::removal_record_test {
namespace {

const std::string DIGEST = "sha256:" + std::string(64, 'a');

// The root identity {1, 2} is the one that sample_record also sets; change both together, because
// a receipt of another prefix makes a record unloadable. The single entry has an empty payload,
// and the size test at the end relies on that.
Receipt sample_receipt() {
    return Receipt{1,      "vesk", "1.0.52", "bin/vesk", DIGEST, DIGEST, {{"", EntryKind::directory, 0755, ""}},
                   {1, 2}, {3, 4}};
}

// With both flags false neither optional member is set. The schema version is left at its default,
// which is encoded as 2, the version that may carry an operation.
SoftwareRemovalRecord sample_record(bool with_exposure, bool with_operation) {
    SoftwareRemovalRecord record;
    record.command = "vesk";
    record.version = "1.0.52";
    record.quarantine = ".removing-vesk-1-2-3";
    record.root_identity = {1, 2};
    record.receipt = sample_receipt();
    record.phase = RemovalPhase::quarantined;
    if (with_exposure) {
        const Stamp link{7, 8, 20, 0777, true, "/p/1.0.52/bin/vesk"};
        const Stamp file{7, 9, 6, 0644, false, DIGEST};
        record.exposure = RemovalSnapshot{{1, 2}, {7, 1}, {{"vesk", link}, {".vesk.version", file}, {".vesk.manifest.json", file}}};
    }
    if (with_operation) record.operation = OperationReference{"op-1", DIGEST};
    return record;
}

// The text with one member's JSON replaced (or removed when `json` is empty).
std::string with_member(std::string text, const std::string& key, const std::string& json) {
    // The opening quote is part of the search, so "version": is not found inside
    // "schema_version":, where an underscore comes before the word.
    const std::string lead = "\"" + key + "\":";
    // The first match is taken and a missing key is not handled, so the caller must name a member
    // that the text has.
    const std::size_t at = text.find(lead);
    std::size_t end = at + lead.size();
    int depth = 0;
    // Finds the end of the value by counting open brackets. In {"device":1,"inode":2} the depth is
    // 1 at the inner comma, so the scan goes past it. Strings are not recognised, so a value must
    // hold no comma or bracket inside quotes at its outer level.
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            // A closing bracket at depth 0 belongs to the object around the member: this was its
            // last member.
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) break;
    }
    if (json.empty()) {
        // Takes the comma before the member along, so that its neighbours stay joined by one
        // comma. The first member has a brace before it instead, so only later members can be
        // removed this way.
        const std::size_t from = text[at - 1] == ',' ? at - 1 : at;
        return text.erase(from, end - from);
    }
    return text.replace(at + lead.size(), end - at - lead.size(), json);
}

std::string with_member(const SoftwareRemovalRecord& record, const std::string& key, const std::string& json) {
    return with_member(encode_software_removal(record), key, json);
}

TEST(RemovalRecord, RoundTripsEveryShape) {
    for (bool exposure : {false, true}) {
        for (bool operation : {false, true}) {
            const SoftwareRemovalRecord record = sample_record(exposure, operation);
            const std::string text = encode_software_removal(record);
            auto back = decode_software_removal(text);
            ASSERT_TRUE(back) << text;
            EXPECT_EQ(*back, record);
            // Equal records are not enough: encoding what was decoded must also give the same
            // bytes.
            EXPECT_EQ(encode_software_removal(*back), text);
        }
    }
    const SoftwareRemovalRecord plain = sample_record(false, false);
    // The 56 characters end at the comma after the version: 20 for the brace and the schema
    // member, 17 for the command and 19 for the version.
    EXPECT_EQ(encode_software_removal(plain).substr(0, 56),
              R"({"schema_version":2,"command":"vesk","version":"1.0.52",)");
    // Null members may be left out; a unit phase may be written as an object.
    auto without = decode_software_removal(with_member(with_member(plain, "exposure", ""), "operation", ""));
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, plain);
    auto object_phase = decode_software_removal(with_member(plain, "phase", R"({"quarantined":null})"));
    ASSERT_TRUE(object_phase);
    EXPECT_EQ(object_phase->phase, RemovalPhase::quarantined);
}

// The record's member values in order, as the array form holds them.
json::Array as_array(const SoftwareRemovalRecord& record) {
    // The encoder's own text is taken to parse as an object, so neither step is checked.
    auto value = json::parse_record_text(encode_software_removal(record));
    json::Array out;
    for (const json::Member& member : *value->as_object()) out.push_back(member.value);
    return out;
}

TEST(RemovalRecord, ArrayFormMayLeaveOutTheOperationOnly) {
    const SoftwareRemovalRecord with_op = sample_record(true, true);
    json::Array full = as_array(with_op);
    auto nine = decode_software_removal(json::to_compact(json::Value(full)));
    ASSERT_TRUE(nine);
    EXPECT_EQ(*nine, with_op);
    // The operation is the last of the nine values, so dropping the last one leaves it unset.
    full.pop_back();
    auto eight = decode_software_removal(json::to_compact(json::Value(full)));
    ASSERT_TRUE(eight);
    EXPECT_FALSE(eight->operation);
    // Seven values are too few. In an array only the position names a value, so the exposure
    // cannot be left out as it can in the object form.
    full.pop_back();
    expect_refused(decode_software_removal(json::to_compact(json::Value(full))), false);
}

TEST(RemovalRecord, MalformedPayloadsAreRefused) {
    const SoftwareRemovalRecord record = sample_record(true, true);
    // The cases that add a member cut one character off this text and close it again themselves,
    // so it must end in the brace, without a newline.
    const std::string text = encode_software_removal(record);
    const std::string null_stamp_entries =
        R"({"root_identity":{"device":1,"inode":2},"bin_identity":{"device":7,"inode":1},"entries":[["vesk",null]]})";
    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"an extra member", text.substr(0, text.size() - 1) + R"(,"extra":1})"},
        {"a repeated member", text.substr(0, text.size() - 1) + R"(,"phase":"cleaned"})"},
        {"a fourth phase", with_member(record, "phase", R"("finished")")},
        {"a phase object with a value", with_member(record, "phase", R"({"cleaned":1})")},
        {"trailing text", text + " x"},
        {"a null stamp in the exposure", with_member(record, "exposure", null_stamp_entries)},
        {"a required member missing", with_member(record, "quarantine", "")},
        {"an exposure entry of three elements",
         with_member(record, "exposure",
                     R"({"root_identity":[1,2],"bin_identity":[7,1],"entries":[["vesk",null,1]]})")},
        {"not an object", R"("record")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(decode_software_removal(c.payload), false);
    }
}

// A quarantine name is ".removing-", the command, a hyphen and a token that is not empty.
// ".removing-vesky-1" fails at the "y", where the hyphen after "vesk" is due.
TEST(RemovalRecord, StoredRulesOfTheRecord) {
    const struct {
        const char* what;
        std::function<void(SoftwareRemovalRecord&)> change;
        bool accepted;
    } cases[] = {
        {"as written", [](SoftwareRemovalRecord&) {}, true},
        {"schema 1 without operation", [](SoftwareRemovalRecord& r) { r.schema_version = 1; r.operation.reset(); }, true},
        {"schema 1 with an operation", [](SoftwareRemovalRecord& r) { r.schema_version = 1; }, false},
        {"schema 3", [](SoftwareRemovalRecord& r) { r.schema_version = 3; }, false},
        {"another command", [](SoftwareRemovalRecord& r) { r.command = "other"; }, false},
        {"a version with a slash", [](SoftwareRemovalRecord& r) { r.version = "1/2"; }, false},
        {"another command's quarantine", [](SoftwareRemovalRecord& r) { r.quarantine = ".removing-vesky-1"; }, false},
        {"a quarantine without token", [](SoftwareRemovalRecord& r) { r.quarantine = ".removing-vesk-"; }, false},
        {"an install's quarantine", [](SoftwareRemovalRecord& r) { r.quarantine = ".replaced-vesk-1"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, and with an operation, which is why schema 1 is accepted only
        // where the case also resets it.
        SoftwareRemovalRecord record = sample_record(false, true);
        c.change(record);
        auto checked = check_removal_record(record, "vesk");
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!c.accepted) expect_refused(checked, false);
    }
}

TEST(RemovalRecord, SameReceiptComparesEveryMember) {
    const Receipt base = sample_receipt();
    EXPECT_TRUE(same_receipt(base, base));
    // Each change touches one member, so a comparison that skipped that member would fail its own
    // case.
    const std::function<void(Receipt&)> changes[] = {
        [](Receipt& r) { r.artifact_sha256 = "sha256:" + std::string(64, 'b'); },
        [](Receipt& r) { r.member = "vesk"; },
        [](Receipt& r) { r.tree_identity.inode += 1; },
        [](Receipt& r) { r.root_identity.device += 1; },
        [](Receipt& r) { r.entries.front().mode = 0700; },
        [](Receipt& r) { r.entries.push_back({"a", EntryKind::file, 0644, DIGEST}); },
    };
    for (const auto& change : changes) {
        Receipt other = base;
        change(other);
        EXPECT_FALSE(same_receipt(base, other));
    }
    const ProviderError missing = missing_receipt_error();
    EXPECT_EQ(missing.kind, ProviderErrorKind::recovery_required);
    EXPECT_EQ(missing.message,
              "software version has no installation receipt; reinstall its exact artifact to adopt unchanged legacy "
              "bytes");
    EXPECT_FALSE(missing.source);
}

TEST(RemovalRecord, APayloadOverTheBoundIsNotWritten) {
    PrefixFixture prefix;
    RemovalState state;
    state.record = sample_record(false, false);
    state.record.root_identity = *read_fd_identity(prefix.get());
    state.prefix_path = prefix.path;
    state.key = removal_record_key("vesk");
    state.prefix = *sys::dup(prefix.get(), 3);
    ASSERT_TRUE(encode_removal_record(state));
    const std::string first = encode_software_removal(state.record);
    // The payload starts empty and an "x" needs no JSON escape, so each letter adds one byte: from
    // a size of 1000, 16841753 letters would give 16842753.
    const std::size_t size = first.size();
    // Grow one entry's payload until the record is exactly one byte over 16842752.
    state.record.receipt.entries.front().payload = std::string(16842753 - size, 'x');
    ASSERT_EQ(encode_software_removal(state.record).size(), 16842753u);
    expect_refused(encode_removal_record(state), false);
    // The refusal must leave the stored row alone, so the text of the first write is still there.
    auto stored = fetch_software_record(prefix.get(), state.key);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, first);
    // One letter less gives 16842752, the bound itself, which is still accepted.
    state.record.receipt.entries.front().payload.pop_back();
    EXPECT_TRUE(encode_removal_record(state));
}

}  // namespace
}  // namespace vss::core::software::removal_record_test
