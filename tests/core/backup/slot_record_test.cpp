/*
 * Exercises how a backup slot's slot.json is written, read back, opened and pruned, on slot
 * directories built by the pool fixture. Most tests begin with one fully populated record and
 * either send it through the writer or turn it into JSON text, alter that text and hand it to the
 * reader. The expected refusals show layers: text that cannot be decoded, a schema number that
 * does not fit the content, then decoded paths and references that break the rules. Opening goes
 * further than reading, since it compares the record with its slot and with the payload on disk.
 */
#include "core/backup/slot_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "backup_fixture.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "support/files.hpp"

namespace vss::core::slot_record_test {
namespace {

using test::slot;
using testing::exists;
using testing::make_dirs;
using testing::read_file;
using testing::write_file;

// Leaves the artifact digest, drift state and state schema at their defaults, and the tests count
// on that: the canonical text is expected to show `"artifact_digest":null`.
ProviderState sample_state() {
    ProviderState state;
    state.provider_id = "vesk-setup-system";
    state.provider_version = "0.0.94";
    state.provider_build_digest = "sha256:" + std::string(64, 'b');
    state.harness_id = "vesk-build";
    state.canonical_target = "/home/ana/.vesk";
    state.target_identity_digest = "sha256:" + std::string(64, 'c');
    state.setup_stable_id = "starter";
    state.component_refs = {"skills/a"};
    state.operation_id = "operation_before";
    state.target_precondition_digest = "sha256:" + std::string(64, 'd');
    state.native_ownership = {"skills"};
    state.written_paths = {"AGENTS.md", "skills/a/SKILL.md"};
    // Names slot 1 while the record that embeds this state belongs to slot 2, so a mix-up of the
    // two references would show in a comparison.
    state.backup_ref = "slot-000000000001";
    return state;
}

// Has one entry with a digest and one without, so both forms of the optional member pass through
// every round trip of the full record.
NativeSnapshot sample_snapshot() {
    NativeSnapshot snapshot;
    // Must differ from what the reader assumes when the member is missing, which is `target`;
    // otherwise the case that erases `base_root` would prove nothing.
    snapshot.base_root = SnapshotBaseRoot::parent;
    snapshot.roots = {".vesk/AGENTS.md", ".vesk/skills"};
    snapshot.excluded = {".vesk/skills/cache"};
    snapshot.entries = {{".vesk/AGENTS.md", {"sha256:" + std::string(64, 'e'), 0644}},
                        {".vesk/skills", {std::nullopt, 0755}}};
    return snapshot;
}

// Sets each optional part that the minimal record lacks, except the written-fields ledger, which
// has its own test. Cases that null or erase these same members therefore expect exactly the
// minimal record again.
SlotRecord full_record() {
    SlotRecord record = test::minimal_record(slot(2));
    // Schema 2 and a native snapshot go together: the reader refuses 2 without a snapshot and 1
    // with one, so neither line can change alone.
    record.schema_version = 2;
    record.setup_id = "starter";
    record.setup_definition_digest = "sha256:" + std::string(64, 'f');
    record.native_snapshot = sample_snapshot();
    record.previous_written_paths = std::vector<std::string>{"AGENTS.md", "skills/a/SKILL.md"};
    record.previous_provider_state = sample_state();
    return record;
}

// Works on slot 2 by convention: the sample records name that slot, and both helpers point into
// its directory.
class SlotRecordTest : public test::PoolTest {
protected:
    std::string record_path() const { return slot_dir(2) + "/slot.json"; }
    // Puts arbitrary text where the writer would have put its record, replacing the text of an
    // earlier case, and returns what the reader makes of it. Going round the writer is what lets
    // malformed records reach the reader.
    Result<std::optional<SlotRecord>> read_text(const std::string& text) const {
        write_file(record_path(), text);
        return read_backup_record(slot_dir(2));
    }
};

TEST_F(SlotRecordTest, WrittenCanonicallyAndReadBack) {
    make_dirs(slot_dir(2) + "/payload");
    auto written = write_backup_record(slot_dir(2), full_record());
    ASSERT_TRUE(written) << written.error().message;
    // The writer hands back the record on success, so a caller can go on with the result without
    // reading the file again.
    EXPECT_EQ(*written, full_record());
    const std::string text = read_file(record_path());
    EXPECT_EQ(text, json::to_canonical(slot_record_to_json(full_record()).value()).value());
    // Canonical form orders members by name and not by declaration, which is why `backup_ref`
    // comes first and `native_snapshot` follows it directly.
    EXPECT_TRUE(text.starts_with(R"({"backup_ref":"slot-000000000002","native_snapshot":{"base_root":"parent",)"));
    // Inside the embedded state an unset digest is written as null and not dropped, so the text of
    // a state keeps the member.
    EXPECT_NE(text.find(R"("previous_provider_state":{"artifact_digest":null,"backup_ref":"slot-000000000001",)"),
              std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
    auto read = read_backup_record(slot_dir(2));
    ASSERT_TRUE(read) << read.error().message;
    // The result has two layers: the outer one says that reading worked, the inner one that a
    // record was there. Both need checking before the double dereference below.
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, full_record());
}

// Pins the exact bytes for schema 1. The two setup members appear as null even when unset, while
// the snapshot, the previous paths, the previous state and the ledger are left out altogether.
TEST_F(SlotRecordTest, AMinimalRecordHasSevenMembers) {
    SlotRecord record = test::minimal_record(slot(2));
    ASSERT_TRUE(write_backup_record(slot_dir(2), record));
    EXPECT_EQ(read_file(record_path()),
              R"({"backup_ref":"slot-000000000002","operation":"install","operation_id":"operation_slot-000000000002",)"
              R"("schema_version":1,"setup_definition_digest":null,"setup_id":null,"target_identity_digest":"sha256:)" +
                  std::string(64, 'a') + R"("})");
    EXPECT_EQ(read_backup_record(slot_dir(2)).value(), record);
}

// The saved ledger comes back as it was written; an empty one (no ledger at the capture)
// stays distinct from a record that saved none.
TEST_F(SlotRecordTest, TheSavedLedgerIsKeptWithTheRecord) {
    // The first ledger has no files at all, the second has a file with an empty field list, so
    // emptiness is covered at both levels.
    for (const auto& ledger : {std::map<std::string, std::vector<std::string>>{},
                               std::map<std::string, std::vector<std::string>>{{"a.json", {"x", "y"}}, {"b.json", {}}}}) {
        SlotRecord record = test::minimal_record(slot(2));
        record.written_fields = ledger;
        ASSERT_TRUE(write_backup_record(slot_dir(2), record));
        auto read = read_backup_record(slot_dir(2));
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, record);
    }
    // The file still holds the record of the last round, the one with two files. `b.json` keeps
    // its empty list instead of disappearing.
    EXPECT_NE(read_file(record_path()).find(R"("written_fields":{"a.json":["x","y"],"b.json":[]})"), std::string::npos);
    // All members the reader insists on are present, so the refusal can only come from the ledger,
    // where `a.json` maps to a text instead of a list of texts.
    auto wrong = read_text(R"({"backup_ref":"slot-000000000002","operation":"install","operation_id":"o",)"
                           R"("schema_version":1,"target_identity_digest":"d","written_fields":{"a.json":"x"}})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, record_path() + " does not parse as a backup record");
}

// A record that no reader could take back is never written: the slot stays incomplete.
TEST_F(SlotRecordTest, ARecordThatCannotBeEncodedIsNotWritten) {
    make_dirs(slot_dir(2) + "/payload");
    // Each function plants bytes that are not UTF-8: 0xff and 0xfe occur nowhere in it, and 0xc3
    // opens a two-byte sequence that is cut off. They sit in a top-level member, in a list and in
    // the embedded state, so the encoder has to check at each depth.
    for (const auto& damage : std::vector<std::function<void(SlotRecord&)>>{
             [](SlotRecord& r) { r.operation_id = "op\xff"; },
             [](SlotRecord& r) { r.previous_written_paths = std::vector<std::string>{"skills/\xc3"}; },
             [](SlotRecord& r) { r.previous_provider_state->canonical_target = "/home/\xfe"; },
         }) {
        // Starts from a fresh record each round, so that one damage is tested at a time.
        SlotRecord record = full_record();
        damage(record);
        auto written = write_backup_record(slot_dir(2), record);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(written.error().message, "cannot encode the backup record");
        // Encoding has to succeed before the file is created. A partial slot.json would turn a
        // slot without a record into one with an unreadable record, which the reader reports as an
        // error.
        EXPECT_FALSE(exists(record_path()));
    }
}

// Absence is a successful read with no record, both for a slot directory that has only its payload
// and for slot 9, whose directory was not made here. Callers can thus tell an incomplete slot from
// a damaged one.
TEST_F(SlotRecordTest, NoRecordIsNone) {
    make_dirs(slot_dir(2) + "/payload");
    auto read = read_backup_record(slot_dir(2));
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    EXPECT_FALSE(read_backup_record(slot_dir(9)).value());
}

// A slot.json that is no regular file is refused at once rather than read.
TEST_F(SlotRecordTest, OnlyARegularFileIsRead) {
    make_dirs(slot_dir(2));
    // Opening a fifo for reading normally blocks until a writer appears, so the file type has to
    // be settled without waiting or this test would hang.
    ASSERT_EQ(::mkfifo(record_path().c_str(), 0600), 0);
    auto fifo = read_backup_record(slot_dir(2));
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(fifo.error().message, "cannot read " + record_path() + ": fifo is not a regular file");
    ::unlink(record_path().c_str());
    // Takes the same path again after the fifo is unlinked; the message must name the type
    // actually found.
    make_dirs(record_path());
    auto directory = read_backup_record(slot_dir(2));
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "cannot read " + record_path() + ": directory is not a regular file");
}

// Edits of the canonical full record: each case changes its JSON text.
using Edit = std::function<void(json::Value&)>;

// Edits the JSON tree and not the record, so a case can produce forms the record type cannot hold,
// such as a number in place of a text. Nothing is validated on the way out.
std::string edited(const Edit& edit) {
    json::Value object = slot_record_to_json(full_record()).value();
    edit(object);
    return json::to_compact(object);
}

// Returns a reference into the tree, so changes land in the record being edited. The member must
// still be there: an edit that erases it must not call this afterwards.
json::Value& snapshot_of(json::Value& record) { return *record.find("native_snapshot"); }
json::Value& state_of(json::Value& record) { return *record.find("previous_provider_state"); }

// For example, depth 3 gives `[[[]]]`. The text is built by hand so that the nesting limit can be
// hit exactly.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Works on text because the repetition has to appear in the bytes the reader sees. The extra
// member goes in right after the first match of the opening, so it precedes the genuine one: `{`
// with `"operation_id":"x"` gives `{"operation_id":"x","backup_ref":...`, and the reader then
// meets the original as the duplicate.
std::string repeat_first_member(std::string text, std::string_view object_start, std::string_view member) {
    std::size_t at = text.find(object_start);
    EXPECT_NE(at, std::string::npos);
    text.insert(at + object_start.size(), std::string(member) + ",");
    return text;
}

// Each text must decode to a known record even though its bytes differ from what the writer would
// produce.
TEST_F(SlotRecordTest, ReaderAcceptsEquivalentForms) {
    struct Case {
        std::string name;
        std::string text;
        // Describes the expected result as a change to the full record; a function that does
        // nothing means the text must decode to the full record itself.
        std::function<void(SlotRecord&)> expected;
    };
    // The depth case inserts a member just before the final brace, so this text must end in `}`
    // with no newline. The record object is level 1 and the 126 arrays bring the total to 127, the
    // deepest form accepted; the refusals below cover 128.
    const std::string minimal = test::record_text(test::minimal_record(slot(2)));
    const std::vector<Case> cases = {
        {"pretty and reordered", json::to_pretty(slot_record_to_json(full_record()).value()), [](SlotRecord&) {}},
        {"other members skipped",
         edited([](json::Value& v) {
             // Adds unknown members at four places: the record, the snapshot, one snapshot entry
             // and the embedded state. The reader skips them at each level, whatever their type.
             v.insert("note", json::make_object({{"deep", json::Value::array()}}));
             snapshot_of(v).insert("comment", 1);
             snapshot_of(v).find("entries")->find(".vesk/skills")->insert("owner", "ana");
             state_of(v).insert("later", true);
         }),
         [](SlotRecord&) {}},
        {"optional members null",
         edited([](json::Value& v) {
             for (const char* key : {"setup_id", "setup_definition_digest", "native_snapshot", "previous_written_paths",
                                     "previous_provider_state"}) {
                 v.set(key, nullptr);
             }
             // The snapshot is gone, so the schema has to drop to 1 as well; left at 2, the text
             // would be refused.
             v.set("schema_version", 1);
         }),
         [](SlotRecord& r) {
             r = test::minimal_record(slot(2));
         }},
        {"optional members missing",
         edited([](json::Value& v) {
             for (const char* key : {"setup_id", "setup_definition_digest", "native_snapshot", "previous_written_paths",
                                     "previous_provider_state"}) {
                 v.erase(key);
             }
             // Same adjustment as for the null members: without a snapshot only schema 1 is
             // accepted.
             v.set("schema_version", 1);
         }),
         [](SlotRecord& r) { r = test::minimal_record(slot(2)); }},
        {"snapshot base root missing and digest null or missing",
         edited([](json::Value& v) {
             // A missing `base_root` falls back to `target`, whereas an explicit null is refused
             // further down. Missing and null are not interchangeable for this member.
             snapshot_of(v).erase("base_root");
             json::Value& entries = *snapshot_of(v).find("entries");
             // This entry had no digest to begin with, so erasing the member must change nothing.
             // The other entry did have one, so its null has to clear the value, as the expected
             // record shows.
             entries.find(".vesk/skills")->erase("digest");
             entries.find(".vesk/AGENTS.md")->set("digest", nullptr);
         }),
         [](SlotRecord& r) {
             r.native_snapshot->base_root = SnapshotBaseRoot::target;
             r.native_snapshot->entries[".vesk/AGENTS.md"].digest.reset();
         }},
        {"embedded state of another schema",
         edited([](json::Value& v) { state_of(v).set("state_schema", 3); }),
         [](SlotRecord& r) { r.previous_provider_state->state_schema = 3; }},
        {"127 levels deep", std::string(minimal).insert(minimal.size() - 1, R"(,"note":)" + nested(126)),
         [](SlotRecord& r) { r = test::minimal_record(slot(2)); }},
        {"whitespace around", " \n" + minimal + "\t\n", [](SlotRecord& r) { r = test::minimal_record(slot(2)); }},
    };
    for (const Case& c : cases) {
        auto read = read_text(c.text);
        ASSERT_TRUE(read) << c.name << ": " << read.error().message << " / " << read.error().source.value_or("");
        ASSERT_TRUE(*read) << c.name;
        SlotRecord expected = full_record();
        c.expected(expected);
        EXPECT_EQ(**read, expected) << c.name;
    }
}

// Each case pins the error kind, the exact message and a fragment of the underlying cause, because
// all decoding failures share one message and only the source tells them apart.
TEST_F(SlotRecordTest, ReaderRefusals) {
    struct Case {
        std::string name;
        std::string text;
        ProviderErrorKind kind;
        std::string message;  // "{}" stands for the path of slot.json
        std::string source;   // a part of the source; empty when there is none
    };
    // Covers both text that does not decode and a schema that does not fit its content. Paths and
    // references that decode but break the rules give the integrity kind instead.
    const auto undecodable = ProviderErrorKind::state_unavailable;
    const auto integrity = ProviderErrorKind::integrity_mismatch;
    const std::string parse = "{} does not parse as a backup record";
    const std::string full = json::to_compact(slot_record_to_json(full_record()).value());
    // Inserts before the closing brace of the full record, so the note sits at level 2 and 127
    // arrays end at level 128.
    auto with_note = [&](const std::string& note) { return std::string(full).insert(full.size() - 1, R"(,"note":)" + note); };
    // 4294967298 is 2^32 + 2, which would pass for schema 2 if it were cut to 32 bits before the
    // check. A malformed reference also differs by place: in the record's own `backup_ref` it is a
    // decoding failure, while in the embedded state it decodes and is then refused as an integrity
    // mismatch.
    const std::vector<Case> cases = {
        {"empty file", "", undecodable, parse, "at line 1"},
        {"trailing text", full + " x", undecodable, parse, "at line 1"},
        {"an array", "[" + full + "]", undecodable, parse, "expected an object"},
        {"missing operation", edited([](json::Value& v) { v.erase("operation"); }), undecodable, parse,
         "missing field `operation`"},
        {"repeated operation_id", repeat_first_member(full, "{", R"("operation_id":"x")"), undecodable, parse,
         "duplicate field `operation_id`"},
        {"repeated member in the snapshot", repeat_first_member(full, R"("native_snapshot":{)", R"("roots":[])"),
         undecodable, parse, "duplicate field `roots`"},
        {"repeated snapshot entry", repeat_first_member(full, R"("entries":{)", R"(".vesk/skills":{"permissions":1})"),
         undecodable, parse, "duplicate field `.vesk/skills`"},
        {"repeated member in the state",
         repeat_first_member(full, R"("previous_provider_state":{)", R"("drift_state":"clean")"), undecodable, parse,
         "duplicate field `drift_state`"},
        {"schema as text", edited([](json::Value& v) { v.set("schema_version", "2"); }), undecodable, parse,
         "`schema_version`"},
        {"schema as float", edited([](json::Value& v) { v.set("schema_version", json::Value::floating(2.0)); }),
         undecodable, parse, "`schema_version`"},
        {"schema negative", edited([](json::Value& v) { v.set("schema_version", -2); }), undecodable, parse,
         "`schema_version`"},
        {"schema beyond 32 bits", edited([](json::Value& v) { v.set("schema_version", 4294967298u); }), undecodable,
         parse, "`schema_version`"},
        {"operation not a text", edited([](json::Value& v) { v.set("operation", 7); }), undecodable, parse,
         "`operation`"},
        {"setup_id not a text", edited([](json::Value& v) { v.set("setup_id", false); }), undecodable, parse,
         "`setup_id`"},
        {"written paths not texts",
         edited([](json::Value& v) { v.set("previous_written_paths", json::Value(json::Array{1})); }), undecodable,
         parse, "`previous_written_paths`"},
        {"own reference not a slot name", edited([](json::Value& v) { v.set("backup_ref", "slot-2"); }), undecodable,
         parse, "integrity_mismatch: slot-2 is not a backup reference"},
        {"snapshot not an object", edited([](json::Value& v) { v.set("native_snapshot", "x"); }), undecodable, parse,
         "expected an object"},
        {"snapshot base root unknown", edited([](json::Value& v) { snapshot_of(v).set("base_root", "home"); }),
         undecodable, parse, "`base_root`"},
        {"snapshot base root null", edited([](json::Value& v) { snapshot_of(v).set("base_root", nullptr); }),
         undecodable, parse, "`base_root`"},
        {"snapshot without entries", edited([](json::Value& v) { snapshot_of(v).erase("entries"); }), undecodable,
         parse, "missing field `entries`"},
        {"snapshot without roots", edited([](json::Value& v) { snapshot_of(v).erase("roots"); }), undecodable, parse,
         "missing field `roots`"},
        {"entry without permissions",
         edited([](json::Value& v) { snapshot_of(v).find("entries")->find(".vesk/skills")->erase("permissions"); }),
         undecodable, parse, "missing field `permissions`"},
        {"entry digest not a text",
         edited([](json::Value& v) { snapshot_of(v).find("entries")->find(".vesk/skills")->set("digest", 1); }),
         undecodable, parse, "`digest`"},
        {"state missing a member", edited([](json::Value& v) { state_of(v).erase("operation_id"); }), undecodable,
         parse, "missing field `operation_id`"},
        {"state drift unknown", edited([](json::Value& v) { state_of(v).set("drift_state", "dirty"); }), undecodable,
         parse, "drift_state"},
        // The record object is the first level: the note's arrays make 128 levels.
        {"nested 128 deep", with_note(nested(127)), undecodable, parse, "at line 1"},
        {"schema 2 without a snapshot", edited([](json::Value& v) { v.erase("native_snapshot"); }), undecodable,
         "backup schema 2 does not match a supported recovery record", ""},
        {"schema 1 with a snapshot", edited([](json::Value& v) { v.set("schema_version", 1); }), undecodable,
         "backup schema 1 does not match a supported recovery record", ""},
        {"schema 3", edited([](json::Value& v) { v.set("schema_version", 3); }), undecodable,
         "backup schema 3 does not match a supported recovery record", ""},
        {"bad written path",
         edited([](json::Value& v) {
             // Both this list and the one in the state hold a bad path, and the message must name
             // this one: the record's own written paths are checked before the embedded state.
             // `skills//a` fails for its empty middle part.
             v.set("previous_written_paths", json::Value(json::Array{"AGENTS.md", "skills//a"}));
             state_of(v).set("written_paths", json::Value(json::Array{"../state"}));
         }),
         integrity, "invalid relative path in a durable record: skills//a", ""},
        {"bad path in the embedded state",
         edited([](json::Value& v) {
             // Again two faults at once: the absolute path in the state is reported and the
             // snapshot root `.` is not, so the state is checked before the snapshot.
             state_of(v).set("native_ownership", json::Value(json::Array{"/skills"}));
             snapshot_of(v).set("roots", json::Value(json::Array{"."}));
         }),
         integrity, "invalid relative path in a durable record: /skills", ""},
        {"embedded state names no slot", edited([](json::Value& v) { state_of(v).set("backup_ref", "Slot-000000000001"); }),
         integrity, "Slot-000000000001 is not a backup reference", ""},
        {"bad snapshot root", edited([](json::Value& v) { snapshot_of(v).set("roots", json::Value(json::Array{"a\\b"})); }),
         integrity, "invalid relative path in a durable record: a\\b", ""},
        {"bad excluded path",
         edited([](json::Value& v) { snapshot_of(v).set("excluded", json::Value(json::Array{"cache/"})); }), integrity,
         "invalid relative path in a durable record: cache/", ""},
        {"bad entry path",
         edited([](json::Value& v) {
             json::Value& entries = *snapshot_of(v).find("entries");
             // Inserted first but not the one reported: the message names `a/..`, which sorts
             // ahead of `z/../b`. The 420 is 0644 in decimal, as JSON has no octal numbers.
             entries.insert("z/../b", json::make_object({{"permissions", 420}}));
             entries.insert("a/..", json::make_object({{"permissions", 420}}));
         }),
         integrity, "invalid relative path in a durable record: a/..", ""},
    };
    for (const Case& c : cases) {
        const std::string& text = c.text;
        auto read = read_text(text);
        ASSERT_FALSE(read) << c.name;
        std::string message = c.message;
        // Fills in the path, which is known only once the fixture has its directory. Messages
        // without the placeholder stay as written.
        if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, record_path());
        EXPECT_EQ(read.error().kind, c.kind) << c.name;
        EXPECT_EQ(read.error().message, message) << c.name;
        // A refusal made after decoding has no underlying cause, so its source must be absent.
        // Decoding failures do have one, and there a fragment is enough, since the full wording
        // holds positions and parser detail.
        if (c.source.empty()) {
            if (c.message != parse) {
                EXPECT_FALSE(read.error().source) << c.name;
            }
        } else {
            ASSERT_TRUE(read.error().source) << c.name;
            EXPECT_NE(read.error().source->find(c.source), std::string::npos) << c.name << ": " << *read.error().source;
        }
    }
}

// Runs through what stands between a reference and a usable payload: a record must exist, it must
// decode, and it must name the slot it lies in.
TEST_F(SlotRecordTest, OpeningChecksTheSlotBeforeARestore) {
    auto opened = [&](const std::string& ref) { return open_backup_slot(pool(), ref); };

    // Slot 3 has a payload but no record and slot 4 was given nothing, yet both yield the same
    // message. The reader's empty result thus becomes an error once a restore depends on it.
    make_dirs(slot_dir(3) + "/payload");
    auto absent = opened(slot(3));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(absent.error().message, "backup " + slot(3) + " is absent or incomplete");
    EXPECT_EQ(opened(slot(4)).error().message, "backup " + slot(4) + " is absent or incomplete");

    // A copied slot directory reads, but does not open.
    add_slot(5, true, 4);
    EXPECT_TRUE(read_backup_record(slot_dir(5)).value());
    // The reader checks only that the reference is well formed. Comparing it with the slot asked
    // for is left to opening, which is why the same directory passes one call and fails the other.
    auto copied = opened(slot(5));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(copied.error().message, "backup reference does not match its slot");

    // Valid JSON with no members, so decoding fails, and opening passes on the reader's message
    // instead of calling the slot incomplete.
    write_file(slot_dir(6) + "/slot.json", "{}");
    EXPECT_EQ(opened(slot(6)).error().message, slot_dir(6) + "/slot.json does not parse as a backup record");

    add_slot(1);
    // Success yields the payload directory and not the slot directory.
    EXPECT_EQ(opened(slot(1)).value(), slot_dir(1) + "/payload");
}

// For a record with a native snapshot, opening also compares the payload with the inventory taken
// at the capture.
TEST_F(SlotRecordTest, OpeningANativeSlotVerifiesItsPayload) {
    const std::string payload = slot_dir(7) + "/payload";
    // The snapshot stores permissions along with digests, so file and directory modes are set
    // explicitly and do not depend on the umask of the test run.
    write_file(payload + "/AGENTS.md", "agents", 0644);
    write_file(payload + "/skills/a/SKILL.md", "skill", 0644);
    ::chmod((payload + "/skills").c_str(), 0755);
    ::chmod((payload + "/skills/a").c_str(), 0755);
    auto snapshot = capture_native_snapshot(payload, {"AGENTS.md", "skills"}, {});
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    SlotRecord record = test::minimal_record(slot(7));
    // Has to be raised together with the snapshot set below, or the record would be refused on
    // reading.
    record.schema_version = 2;
    record.native_snapshot = *snapshot;
    ASSERT_TRUE(write_backup_record(slot_dir(7), record));
    EXPECT_EQ(open_backup_slot(pool(), slot(7)).value(), payload);

    // Keeps the same path and mode, so only the content digest can reveal the change.
    write_file(payload + "/skills/a/SKILL.md", "changed", 0644);
    auto changed = open_backup_slot(pool(), slot(7));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "native snapshot inventory does not match");
}

// Writing a record leaves the other slots: the change prunes once it has gone through, so
// that one refused after its capture costs the pool nothing.
TEST_F(SlotRecordTest, WritingARecordLeavesThePoolToTheChange) {
    // Ten slots are all kept; the eleventh is the first that gives pruning something to remove.
    for (unsigned n = 1; n <= 10; ++n) add_slot(n);
    make_dirs(slot_dir(11) + "/payload");
    ASSERT_TRUE(write_backup_record(slot_dir(11), test::minimal_record(slot(11))));
    EXPECT_TRUE(exists(slot_dir(1) + "/slot.json"));
    EXPECT_TRUE(exists(slot_dir(11) + "/slot.json"));
    auto pruned = prune_backup_pool(core::BackupPool{pool()});
    ASSERT_TRUE(pruned);
    // Of eleven slots only the lowest-numbered goes, leaving ten. Its operation is reported too,
    // which has to be taken from the record before the slot is deleted.
    EXPECT_EQ(*pruned, (std::vector<PrunedSlot>{{slot(1), test::minimal_record(slot(1)).operation}}));
    EXPECT_FALSE(exists(slot_dir(1)));
}

}  // namespace
}  // namespace vss::core::slot_record_test
