/*
 * Tests the texts in which forward changes and admissions are recorded, and the rules for what may
 * go into them. Encoders must write one exact text; decoders must take that text, its array form
 * and trailing whitespace, and refuse other shapes with the same forward failure. A table of
 * record kinds drives one set of malformed inputs through each reader. The remaining tests cover
 * comparing observations, both strictly and across a resumed run, and the limits on content, mode
 * and admission members. Helpers such as must, content and digest_of come from the fixture header.
 */
#include "core/forward/change_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/forward/admission.hpp"
#include "forward_fixture.hpp"

namespace vss::core::forward::change_records_test {
namespace {

TEST(RecordName, AcceptsAndRefusesByTheRule) {
    std::string segments64;
    // Builds "a/a/.../a" with 64 segments, the most a name may have; adding "/a" to it below makes
    // the refused 65th.
    for (int i = 0; i < 64; ++i) segments64 += i == 0 ? "a" : "/a";
    // The accepted rows sit on the limits of 4096 bytes and 64 segments. The refused ones include
    // empty, "." and ".." segments, a segment ending in a dot or a space, colons, backslashes, a
    // NUL byte and bytes that are not UTF-8. The NUL row passes its length, as the string would
    // otherwise end at "a".
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"a/b", true},
        {"x/y/c.toml", true},
        {std::string(4096, 'n'), true},
        {segments64, true},
        {"", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {"a/./b", false},
        {"../a", false},
        {"a./b", false},
        {"a/b ", false},
        {"a:b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {std::string(4097, 'n'), false},
        {segments64 + "/a", false},
        {"\xff", false},
    };
    // Only the first 40 characters are printed, since some names run to thousands.
    for (const Case& c : cases) EXPECT_EQ(validate_record_name(c.name), c.valid) << c.name.substr(0, 40);
}

TEST(IdentityPairCodec, WritesTenCharactersAndReadsBackStrictly) {
    std::string text = must(encode_owner_identity({2049, 131}));
    EXPECT_EQ(text, "[2049,131]");
    EXPECT_EQ(must(decode_owner_identity(text)), (IdentityPair{2049, 131}));
    // Whitespace after the value is allowed, while any other trailing text is refused below.
    EXPECT_EQ(must(decode_owner_identity(text + " \t\r\n")), (IdentityPair{2049, 131}));
    // The number 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so
    // it must fail and not wrap to 0. A value of 1.0 is refused although it equals an integer, and
    // so is a pair written as an object.
    for (std::string bad : {text + "x", std::string("[1]"), std::string("[1,2,3]"), std::string("[-1,2]"),
                            std::string("[1.0,2]"), std::string("{\"device\":1,\"inode\":2}"),
                            std::string("[18446744073709551616,1]")}) {
        auto decoded = decode_owner_identity(bad);
        ASSERT_FALSE(decoded) << bad;
        expect_forward_failure(decoded.error());
        EXPECT_FALSE(decoded.error().source) << "the parser's message is dropped";
    }
}

// One record kind: its members with valid value texts, and how a record text of that kind
// is read (embedded in the record that carries it where it is not a column of its own).
struct RecordKind {
    std::string name;
    // The order matters: the array form has no keys and tells members apart by position alone.
    std::vector<std::pair<std::string, std::string>> members;
    // Names of members that the object form may leave out.
    std::vector<std::string> optional;
    // Puts a record text into the place where a reader meets it, or returns it unchanged when it
    // is a record of its own.
    std::function<std::string(const std::string&)> wrap;
    std::function<bool(const std::string&)> reads;
};

// Values are pasted in as ready JSON, which lets a test insert a wrong type or repeat a key. The
// comma is added once something follows the opening brace: {a, 1} and {b, 2} give {"a":1,"b":2}.
std::string object_of(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) out += (out.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return out + "}";
}

// Writes the same members without their keys, so {a, 1} and {b, 2} give [1,2].
std::string array_of(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "[";
    for (const auto& member : members) out += (out.size() > 1 ? "," : "") + member.second;
    return out + "]";
}

// The short digest is enough here, because the metadata reader accepts it; an admission needs all
// 64 digits. Mode 420 is 0644 in decimal.
const std::string STAMP = R"({"identity":[1,2],"digest":"sha256:00","length":3,"mode":420})";
const std::string OBSERVATION = R"({"parents":{"a":[1,5]},"file":)" + STAMP + "}";

// Observation and Stamp have no decoder of their own in these tests, so their wrap places them
// inside a metadata record and decode_metadata judges them. The outer record is valid, which
// leaves the embedded part as the only reason for a refusal.
std::vector<RecordKind> record_kinds() {
    auto metadata_reads = [](const std::string& text) { return decode_metadata(text).has_value(); };
    auto admission_reads = [](const std::string& text) { return decode_admission(text).has_value(); };
    return {
        {"Metadata",
         {{"path", "\"a/b.toml\""}, {"before", OBSERVATION}, {"after", "[\"sha256:00\",3,420]"}},
         {},
         [](const std::string& record) { return record; },
         metadata_reads},
        {"Observation",
         {{"parents", "{\"a\":[1,5]}"}, {"file", STAMP}},
         {"file"},
         [](const std::string& record) { return R"({"path":"a/b","before":)" + record + R"(,"after":null})"; },
         metadata_reads},
        {"Stamp",
         {{"identity", "[1,2]"}, {"digest", "\"sha256:00\""}, {"length", "3"}, {"mode", "420"}},
         {},
         [](const std::string& record) {
             return R"({"path":"a/b","before":{"parents":{},"file":)" + record + R"(},"after":null})";
         },
         metadata_reads},
        {"Admission",
         {{"operation_id", "\"op-1\""},
          {"plan_digest", "\"" + digest_of('a') + "\""},
          {"operation", "\"install\""},
          {"target_precondition_digest", "\"" + digest_of('b') + "\""},
          {"target_scope", "\"project\""}},
         {"target_scope"},
         [](const std::string& record) { return record; },
         admission_reads},
    };
}

// Each check starts from a valid record and spoils one thing, so a failure points to one rule. For
// Observation and Admission the last member is optional, yet the array one element short is still
// refused: only the object form may omit a member.
TEST(RecordReaders, RefuseEveryShapeButTheirOwn) {
    for (const RecordKind& kind : record_kinds()) {
        SCOPED_TRACE(kind.name);
        std::string valid = object_of(kind.members);
        EXPECT_TRUE(kind.reads(kind.wrap(valid)));
        EXPECT_TRUE(kind.reads(kind.wrap(array_of(kind.members)))) << "array form";
        EXPECT_TRUE(kind.reads(kind.wrap(valid) + " \n\t\r")) << "trailing whitespace";

        auto extra = kind.members;
        extra.emplace_back("kind", "1");
        EXPECT_FALSE(kind.reads(kind.wrap(object_of(extra)))) << "extra member";
        auto repeated = kind.members;
        // The repeated member has the same value as the first, so it is the repetition itself that
        // is refused and not a contradiction.
        repeated.push_back(kind.members.front());
        EXPECT_FALSE(kind.reads(kind.wrap(object_of(repeated)))) << "repeated member";
        EXPECT_FALSE(kind.reads(kind.wrap(array_of(extra)))) << "array with an element too many";
        auto shorter = kind.members;
        shorter.pop_back();
        EXPECT_FALSE(kind.reads(kind.wrap(array_of(shorter)))) << "array with an element too few";
        for (std::size_t i = 0; i < kind.members.size(); ++i) {
            auto missing = kind.members;
            missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(i));
            bool optional = std::find(kind.optional.begin(), kind.optional.end(), kind.members[i].first) !=
                            kind.optional.end();
            EXPECT_EQ(kind.reads(kind.wrap(object_of(missing))), optional) << "missing " << kind.members[i].first;
            auto wrong = kind.members;
            // No member of these kinds is a boolean, so true is the wrong type for each of them.
            wrong[i].second = "true";
            EXPECT_FALSE(kind.reads(kind.wrap(object_of(wrong)))) << "wrong type of " << kind.members[i].first;
        }
        EXPECT_FALSE(kind.reads(kind.wrap(valid) + "x")) << "trailing text";
        EXPECT_FALSE(kind.reads(kind.wrap(valid) + valid)) << "two values";

        std::string full = kind.wrap(valid);
        // Trailing spaces are valid, so padding brings the text to exactly RECORD_BYTE_LIMIT
        // without changing the record; one more space then fails on size alone.
        EXPECT_TRUE(kind.reads(full + std::string(RECORD_BYTE_LIMIT - full.size(), ' '))) << "at the size bound";
        EXPECT_FALSE(kind.reads(full + std::string(RECORD_BYTE_LIMIT - full.size() + 1, ' '))) << "past the bound";
    }
}

TEST(RecordReaders, RefuseNestingOf128Levels) {
    // A depth of 2 gives "[[]]". The deepest accepted value has 127 levels.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(decode_json_blob(nested(127)));
    EXPECT_FALSE(decode_json_blob(nested(128)));
    // A parent identity nested that deep inside a metadata record.
    std::string deep = R"({"path":"a/b","before":{"parents":{"a":)" + nested(126) + R"(},"file":null},"after":null})";
    // The record, its "before" and its "parents" are three levels around the 126 brackets, 129 in
    // all.
    EXPECT_FALSE(decode_metadata(deep));
}

TEST(JsonBlob, KeepsAnyValueWithinTheBound) {
    json::Value value = json::make_object({{"b", 1}, {"a", json::Value::array()}});
    std::string encoded = must(encode_json_blob(value));
    // Members stay in the order they were added, "b" before "a"; they are not sorted.
    EXPECT_EQ(encoded, R"({"b":1,"a":[]})");
    EXPECT_EQ(must(decode_json_blob(encoded)), value);
    // The two quotes around the string take the remaining two bytes, so the encoded text has
    // exactly the permitted length, and one more character exceeds it.
    std::string at_limit(RECORD_BYTE_LIMIT - 2, 'x');
    EXPECT_TRUE(encode_json_blob(json::Value(at_limit)));
    EXPECT_FALSE(encode_json_blob(json::Value(at_limit + "x")));
    // Text that is not UTF-8 is refused on writing, so it never gets as far as a stored record.
    EXPECT_FALSE(encode_json_blob(json::Value(std::string("\xff"))));
    EXPECT_FALSE(decode_json_blob("{} {}"));
}

TEST(MetadataCodec, WritesTheExactTextAndReadsItBack) {
    // Modes are given in octal but recorded in decimal: 0644 appears as 420 and 0600 as 384. The
    // new content is recorded by digest, length and mode, here 3 bytes for "new"; the bytes
    // themselves are not in the text.
    ForwardChange write{"a/b.toml", {{{"a", {7, 9}}}, Stamp{{1, 2}, digest_of('c'), 3, 0644}}, content("new", 0600)};
    std::string text = must(encode_metadata(write));
    EXPECT_EQ(text, R"({"path":"a/b.toml","before":{"parents":{"a":[7,9]},"file":{"identity":[1,2],"digest":")" +
                        digest_of('c') + R"(","length":3,"mode":420}},"after":[")" + sha256_digest_text("new") +
                        R"(",3,384]})");
    Metadata read = must(decode_metadata(text));
    EXPECT_EQ(read.path, "a/b.toml");
    EXPECT_TRUE(same_observation(read.before, write.before));
    ASSERT_TRUE(read.after);
    EXPECT_EQ(read.after->digest, sha256_digest_text("new"));
    EXPECT_EQ(read.after->length, 3u);
    EXPECT_EQ(read.after->mode, 0600u);

    // A change without content is a removal and is written with "after" as null. The quote in the
    // name is legal and must be escaped.
    ForwardChange removal{"top\"q", {}, std::nullopt};
    std::string removed = must(encode_metadata(removal));
    EXPECT_EQ(removed, R"({"path":"top\"q","before":{"parents":{},"file":null},"after":null})");
    EXPECT_FALSE(must(decode_metadata(removed)).after);
    // A "file" that is left out means the same as null: there was no file.
    EXPECT_FALSE(must(decode_metadata(R"({"path":"x","before":{"parents":{}},"after":null})")).before.file);

    // The mark of a change seen landed, after an earlier build's landing or alone; only a
    // true one is a mark.
    ForwardChange landed = write;
    landed.landed = true;
    // The mark goes in as the last member, just before the closing brace. An unmarked change
    // writes no "landed" at all, so its text stays the same as that of a record without the field.
    EXPECT_EQ(must(encode_metadata(landed)), text.substr(0, text.size() - 1) + R"(,"landed":true})");
    EXPECT_TRUE(must(decode_metadata(must(encode_metadata(landed)))).landed);
    EXPECT_FALSE(must(decode_metadata(text)).landed);
    const std::string base = R"({"path":"x","before":{"parents":{}},"after":null)";
    // An object may carry "landing" and "landed" together, and the pair [0,0] reads as
    // REMOVAL_LANDING.
    Metadata both = must(decode_metadata(base + R"(,"landing":[0,0],"landed":true})"));
    EXPECT_TRUE(both.landed);
    EXPECT_EQ(both.landing, REMOVAL_LANDING);
    // In the array form "landed" is the fifth element, so the absent content and landing before it
    // need nulls to hold their places.
    EXPECT_TRUE(must(decode_metadata(R"(["x",{"parents":{}},null,null,true])")).landed);
    EXPECT_FALSE(decode_metadata(base + R"(,"landed":false})"));
    EXPECT_FALSE(decode_metadata(base + R"(,"landed":1})"));

    // The name rule is applied on writing and again on reading, so a stored text cannot bring in a
    // path that leaves the target.
    EXPECT_FALSE(encode_metadata(ForwardChange{"../x", {}, std::nullopt}));
    EXPECT_FALSE(decode_metadata(R"({"path":"../x","before":{"parents":{}},"after":null})"));
}

TEST(Observations, AreTheSameOnlyWithEqualParentsAndStamps) {
    Stamp stamp{{1, 2}, digest_of('c'), 3, 0644};
    Observation base{{{"a", {1, 5}}}, stamp};
    Observation other_parent{{{"a", {1, 6}}}, stamp};
    Observation no_file{{{"a", {1, 5}}}, std::nullopt};
    Stamp other_mode = stamp;
    other_mode.mode = 0600;
    EXPECT_TRUE(same_observation(base, base));
    EXPECT_FALSE(same_observation(base, other_parent));
    EXPECT_FALSE(same_observation(base, no_file));
    // Two observations without a file are equal when their parents are.
    EXPECT_TRUE(same_observation(no_file, no_file));
    EXPECT_FALSE(same_observation(base, Observation{base.parents, other_mode}));
}

// A run that resumes an operation: device and inode may be new, of the file and of its
// directories alike; the names on the way, the bytes and the mode may not.
TEST(Observations, AreUnchangedSinceRecordedByNamesBytesAndMode) {
    Stamp stamp{{1, 2}, digest_of('c'), 3, 0644};
    Observation recorded{{{"a", {1, 5}}, {"a/b", {1, 6}}}, stamp};
    Stamp saved_anew = stamp;
    // The inode alone changes, as when an editor replaces a file with a copy of the same bytes.
    saved_anew.identity = {1, 9};
    Stamp other_bytes = stamp;
    other_bytes.digest = digest_of('d');
    Stamp other_mode = stamp;
    other_mode.mode = 0600;
    struct Case {
        const char* name;
        Observation observed;
        bool unchanged;
    };
    // Parents are compared by name and not by identity: "a" may go from [1,5] to [1,7], but "a/c"
    // in place of "a/b" is a change even though its identity is the recorded one.
    const Case cases[] = {
        {"as recorded", recorded, true},
        {"file saved anew", {recorded.parents, saved_anew}, true},
        {"directories made anew", {{{"a", {1, 7}}, {"a/b", {2, 8}}}, saved_anew}, true},
        {"other bytes", {recorded.parents, other_bytes}, false},
        {"other mode", {recorded.parents, other_mode}, false},
        {"file gone", {recorded.parents, std::nullopt}, false},
        {"a directory gone", {{{"a", {1, 5}}}, std::nullopt}, false},
        {"another directory", {{{"a", {1, 5}}, {"a/c", {1, 6}}}, stamp}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unchanged_since_recorded(c.observed, recorded), c.unchanged) << c.name;
    }
    // Recorded where a/b was missing: a/b made since is a change, even with no file in it.
    const Observation missing{{{"a", {1, 5}}}, std::nullopt};
    EXPECT_FALSE(unchanged_since_recorded(Observation{{{"a", {1, 5}}, {"a/b", {1, 6}}}, std::nullopt}, missing));
    // Here "a" has a new identity, but the set of directory names is the same and there is still
    // no file, so nothing counts as changed.
    EXPECT_TRUE(unchanged_since_recorded(Observation{{{"a", {3, 4}}}, std::nullopt}, missing));
}

// Modes from 0400 to 0777 are accepted, and 0377 and 01000 are the nearest values outside. A
// setuid mode such as 04755 lies above the range. Content may be empty, and may fill
// CHANGE_CONTENT_LIMIT exactly.
TEST(ChangeContentBounds, AreTheModeRangeAnd32MiB) {
    EXPECT_TRUE(make_change_content("", 0400));
    EXPECT_TRUE(make_change_content("", 0777));
    EXPECT_TRUE(make_change_content(std::string(CHANGE_CONTENT_LIMIT, 'x'), 0644));
    EXPECT_FALSE(make_change_content("", 0377));
    EXPECT_FALSE(make_change_content("", 01000));
    EXPECT_FALSE(make_change_content("", 04755));
    EXPECT_FALSE(make_change_content(std::string(CHANGE_CONTENT_LIMIT + 1, 'x'), 0644));
}

TEST(AdmissionCodec, WritesNullScopeAndValidatesEachMember) {
    Admission admission = make_admission();
    std::string text = must(encode_admission(admission));
    // A missing scope is written as null, although the reader would also accept an object without
    // the member.
    EXPECT_TRUE(text.ends_with(R"("target_scope":null})")) << text;
    EXPECT_EQ(must(decode_admission(text)), admission);
    EXPECT_TRUE(validate_admission(make_admission("a_B-9", "user_root")));

    // Each entry spoils one member of a valid admission: an identifier of 129 characters, with a
    // dot, or empty; a digest in upper case or one digit short; an unknown operation; an unknown
    // scope. "user" fails while "user_root" passes above.
    std::vector<std::function<void(Admission&)>> breaks = {
        [](Admission& a) { a.operation_id = std::string(129, 'a'); },
        [](Admission& a) { a.operation_id = "a.b"; },
        [](Admission& a) { a.operation_id = ""; },
        [](Admission& a) { a.plan_digest = "sha256:" + std::string(64, 'A'); },
        [](Admission& a) { a.target_precondition_digest = "sha256:" + std::string(63, 'a'); },
        [](Admission& a) { a.operation = "reset"; },
        [](Admission& a) { a.target_scope = "user"; },
    };
    for (const auto& change : breaks) {
        // A fresh admission for each entry keeps one defect from hiding the next.
        Admission broken = make_admission();
        change(broken);
        auto checked = validate_admission(broken);
        ASSERT_FALSE(checked);
        expect_forward_failure(checked.error());
    }
}

}  // namespace
}  // namespace vss::core::forward::change_records_test
