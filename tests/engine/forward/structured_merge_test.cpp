/*
 * Exercises the merging of one named top-level item into TOML and JSON settings text, and its
 * withdrawal, mostly by comparing whole results byte for byte. Most tests go through two thin
 * wrappers over the same merge call, one that sets an item and one that only withdraws, and hand
 * the result to shared helpers for a round trip or for a refusal. The tests near the end call the
 * layers around the merge directly: the check of a finished splice against what was meant, the
 * entry point that also binds file digest, mode and record, and the digest of an owned item. Each
 * test builds its own inputs and shares only constants, so their order does not matter.
 */
#include "engine/forward/structured_merge.hpp"

#include <gtest/gtest.h>

#include "core/digest/sha256.hpp"
#include "engine/forward/contribution_value.hpp"
#include "engine/forward/toml_document.hpp"

namespace vss::engine::structured_merge_test {
namespace {

using core::ProviderErrorCode;

// Stands for a file with no record of owned keys, the state before a first install. An item that
// already has the owned name is still replaced under it, because the merge goes by the key itself
// as well as by the record.
const std::vector<std::string> NO_KEYS;

// The same key names the item to take out of `desired` and the item to replace or add in
// `current`. A `current` of nullopt means that the file does not exist, which is not the same as
// an empty text: for JSON the first starts a new document and the second is refused. Keys in
// `recorded` other than `key` are withdrawn in the same call.
core::WireResult<std::string> merge_into(std::string_view path, std::optional<std::string_view> current,
                                    std::string_view desired, std::string_view key,
                                    const std::vector<std::string>& recorded = NO_KEYS) {
    return merge_structured_contribution(path, current, DesiredContribution{desired, key}, recorded);
}

// Passing nullopt as the desired contribution turns the merge into a pure removal, so `recorded`
// alone decides what goes. A recorded key with no item in the text is no error, and an empty list
// removes nothing.
core::WireResult<std::string> withdraw_keys(std::string_view path, std::string_view current,
                                       const std::vector<std::string>& recorded) {
    return merge_structured_contribution(path, current, std::nullopt, recorded);
}

// The error may be read only once the result is known to hold no text, so the first check has to
// be an ASSERT. It returns from this helper only, and a caller looping over rows goes on to the
// next one. The text printed on failure is cut to 300 bytes because some callers pass inputs of
// about 4 MiB.
void expect_binding_refusal(const core::WireResult<std::string>& result, const std::string& what) {
    ASSERT_FALSE(result.has_value()) << what << " gave:\n" << result->substr(0, 300);
    EXPECT_EQ(result.error().code(), ProviderErrorCode::stale) << what;
    EXPECT_EQ(result.error().detail(), FORWARD_BINDING_REFUSAL) << what;
}

// Installing the owned item and withdrawing it again gives back the original bytes, and
// installing twice changes nothing the second time.
void expect_round_trip(std::string_view path, std::string_view original, std::string_view desired,
                       std::string_view key, const std::string& what) {
    // `original` must hold no item named `key`. Otherwise this step would replace that item, and
    // the withdrawal below could not bring it back.
    auto installed = merge_into(path, original, desired, key);
    ASSERT_TRUE(installed.has_value()) << what << ": " << installed.error().display();
    const std::vector<std::string> recorded{std::string(key)};
    // The key is now passed as recorded, as it would be after a real install. The old item has to
    // be replaced without moving it or adding another blank line or comma, or the two texts would
    // differ.
    auto again = merge_into(path, *installed, desired, key, recorded);
    ASSERT_TRUE(again.has_value()) << what << ": " << again.error().display();
    EXPECT_EQ(*again, *installed) << what;
    // The withdrawal sees only the installed text and the key, never the original. Two originals
    // that differ in one byte must therefore install to different texts: if "a = 1" and "a = 1\n"
    // gave the same result, no withdrawal could tell which one to give back. Any change to how an
    // install adds separators has to keep that difference readable.
    auto withdrawn = withdraw_keys(path, *installed, recorded);
    ASSERT_TRUE(withdrawn.has_value()) << what << ": " << withdrawn.error().display();
    EXPECT_EQ(*withdrawn, original) << what << "\ninstalled:\n" << *installed;
}

const std::string_view TOOLS_TOML = "[tools]\nshell = true\nlist = [1, 2]\n";

TEST(TomlMerge, RoundTripKeepsEveryOtherByte) {
    struct Case {
        const char* what;
        const char* original;
    };
    // Several rows hold the text "[tools]" inside a string, an array or a comment. A search by
    // lines would take it for the owned table and cut the user's value apart, so these rows pass
    // only if the text is scanned as TOML. The literal of the BOM row is split before "a = 1"
    // because a \x escape in C++ takes in every hexadecimal digit that follows, and 'a' is one.
    const Case cases[] = {
        {"empty file", ""},
        {"plain keys", "model = \"m\"\n# note\nlevel = 3\n"},
        {"no final newline", "model = \"m\"\nlevel = 3"},
        {"ends with a blank line", "model = \"m\"\n\n"},
        {"tables", "a = 1\n\n# about other\n[other]\nx = 1 # trailing\n"},
        {"tables, no final newline", "a = 1\n\n[other]\nx = 1"},
        {"comments only", "# just a comment\n# another\n"},
        {"comments only, no final newline", "# just a comment"},
        {"CRLF", "a = 1\r\n\r\n[other]\r\nx = 1\r\n"},
        {"BOM", "\xEF\xBB\xBF" "a = 1\n"},
        {"BOM only", "\xEF\xBB\xBF"},
        {"tabs and blanks around dots", "\tother . x = 1\n[ other2 ]\n\ty = 'v'\n"},
        {"multi-line string holding a header", "text = \"\"\"\n[tools]\nshell = false\n\"\"\"\n"},
        {"literal multi-line string", "text = '''\n[tools]\n'''\n[t]\n"},
        {"multi-line array with comments", "list = [\n  1, # ] not the end\n  \"[tools]\",\n]\n"},
        {"quoted keys", "\"tools.x\" = 1\n'tools y' = 2\n"},
        {"comments holding a header, braces and quotes", "# [tools]\na = { b = \"}\" } # ] ' \"\n"},
    };
    for (const Case& c : cases) expect_round_trip("config.toml", c.original, TOOLS_TOML, "tools", c.what);
}

TEST(TomlMerge, OwnedItemsOfEveryShapeRoundTrip) {
    struct Case {
        const char* what;
        const char* desired;
    };
    // What makes the shapes differ is where they may stand. An inline table or a dotted key
    // belongs to the root only above the first header: "tools.shell = true" placed after "[other]"
    // would mean other.tools.shell. Tables can go at the end. A mixed item such as "tools.a = 1"
    // with "[tools.sub]" may need both places, and withdrawal has to find both parts again.
    const Case cases[] = {
        {"inline table", "tools = { shell = true }\n"},
        {"dotted keys", "tools.shell = true\ntools.level = 2\n"},
        {"table with sub-tables", "[tools]\na = 1\n\n[tools.sub]\nb = 2\n[[tools.list]]\nc = 3\n"},
        {"only sub-tables", "[tools.sub]\nb = 2\n"},
        {"dotted keys and a sub-table", "tools.a = 1\n[tools.sub]\nb = 2\n"},
        {"with a comment above", "# the setup's tools\n[tools]\na = 1\n"},
        {"CRLF desired", "[tools]\r\na = 1\r\n"},
        {"a multi-line string", "[tools]\ns = \"\"\"\none\ntwo\"\"\"\nt = '''\nthree\n'''\n"},
    };
    // Each of the eight shapes goes into each of these six texts, 48 round trips in all. The
    // fourth text has no root key and no final newline, so an inline item has to go above
    // "[other]" while a table has to go after an unfinished last line. The row with a comment
    // above its table also needs that comment to leave with the item, or the withdrawn text would
    // keep it.
    const char* originals[] = {"", "a = 1\n", "a = 1\n\n[other]\nx = 1\n", "[other]\nx = 1", "# c\n", "a = 1\r\n"};
    for (const Case& c : cases) {
        for (const char* original : originals) {
            expect_round_trip("config.toml", original, c.desired, "tools", std::string(c.what) + " into " + original);
        }
    }
}

TEST(TomlMerge, WithdrawalLeavesEverythingOutsideTheRemovedItems) {
    const std::string current =
        "# header comment\n"
        "\n"
        "model = \"m\"\n"
        "# about level\n"
        "level = 3\n"
        "tools.extra = 1\n"
        "after = 0x1F # keeps its spelling\n"
        "\n"
        "# about tools\n"
        "[tools.main]\n"
        "shell = true\n"
        "\n"
        "[user]\n"
        "name = 'me'\n"
        "\n"
        "[tools.sub] # out of order\n"
        "x = 1\n";
    // Two keys go at once, and `tools` is spread over three places: a dotted root key,
    // "[tools.main]" and the late "[tools.sub]". A comment directly above a removed item goes with
    // it, as "# about level" and "# about tools" do, while "# header comment" stays because a
    // blank line separates it. Of the blank lines around "[tools.main]" one remains, so `after`
    // and "[user]" are still one blank line apart, and the text ends at "name = 'me'" with no
    // blank line left over.
    auto result = withdraw_keys("config.toml", current, {"tools", "level"});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result,
              "# header comment\n"
              "\n"
              "model = \"m\"\n"
              "after = 0x1F # keeps its spelling\n"
              "\n"
              "[user]\n"
              "name = 'me'\n");
}

TEST(TomlMerge, AUserTableOfTheOwnedNameIsReplacedWhereItStands) {
    const std::string current = "a = 1\n\n[tools]\nmine = 1\n\n[other]\nx = 1\n";
    // No key is recorded here, yet the user's table is taken over because its name matches, and
    // "mine = 1" is lost with it. The new table takes the old position instead of the end of the
    // file, and the blank lines on both sides are kept.
    auto result = merge_into("config.toml", current, "[tools]\nshell = true\n", "tools");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, "a = 1\n\n[tools]\nshell = true\n\n[other]\nx = 1\n");
}

TEST(TomlMerge, NewItemsGoWhereTheLayoutRulesPutThem) {
    struct Case {
        const char* what;
        const char* current;
        const char* desired;
        const char* expected;
    };
    // A table goes to the end after one blank line. An inline table has to stay in the root part:
    // after "a = 1" when there is a root key, otherwise above "[x]" with a blank line between,
    // since below that header it would become x.tools. Line ends follow the current file, so a
    // desired text with "\n" is written with "\r\n" into a CRLF file.
    const Case cases[] = {
        {"missing file ends as the owned table", nullptr, "[tools]\na = 1\n", "[tools]\na = 1\n"},
        {"table after the last item, one blank line before", "a = 1\n[x]\nb = 2\n", "[tools]\na = 1\n",
         "a = 1\n[x]\nb = 2\n\n[tools]\na = 1\n"},
        {"inline table after the last root key", "a = 1\n\n[x]\nb = 2\n", "tools = { a = 1 }\n",
         "a = 1\ntools = { a = 1 }\n\n[x]\nb = 2\n"},
        {"inline table above the first header", "# top\n\n[x]\nb = 2\n", "tools = { a = 1 }\n",
         "# top\n\ntools = { a = 1 }\n\n[x]\nb = 2\n"},
        {"the desired document's newline style yields to the file's", "a = 1\r\n", "[tools]\na = 1\n",
         "a = 1\r\n\r\n[tools]\r\na = 1\r\n"},
        {"a spaced quoted key", "a = 1\n", "[\"my tools\"]\na = 1\n", "a = 1\n\n[\"my tools\"]\na = 1\n"},
        {"a dotted quoted key", "[tools]\nb = 1\n", "[\"my.tools\"]\na = 1\n",
         "[tools]\nb = 1\n\n[\"my.tools\"]\na = 1\n"},
    };
    for (const Case& c : cases) {
        // A null `current` in the table means a missing file. The optional is filled only from a
        // non-null pointer, because building a string_view from a null one is undefined behaviour.
        std::optional<std::string_view> current;
        if (c.current) current = c.current;
        const std::string what = c.what;
        // The owned key is picked by a word in the row's description: "spaced" gives "my tools",
        // "dotted" gives "my.tools", and everything else gives "tools". Rewording a description,
        // or adding a row that happens to contain one of these words, changes the key under test.
        const std::string key = what.find("spaced") != std::string::npos  ? "my tools"
                                : what.find("dotted") != std::string::npos ? "my.tools"
                                                                           : "tools";
        auto result = merge_into("config.toml", current, c.desired, key);
        ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().display();
        EXPECT_EQ(*result, c.expected) << c.what;
    }
}

TEST(TomlMerge, KeysAreMatchedByTheirDecodedFirstName) {
    // A quoted key equal to the owned one is the owned item; a key that only starts like
    // it, or a dotted key whose first part differs, is not.
    const std::string current =
        "\"tools\".x = 1\n"
        "'tools'.y = 2\n"
        "\"t\\u006Fols\".z = 3\n"
        "toolsx = 4\n"
        "\"tools.w\" = 5\n"
        "[ \"tools\" . deep ]\n"
        "q = 1\n"
        "[other]\n"
        "tools = 6\n";
    auto result = withdraw_keys("config.toml", current, {"tools"});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, "toolsx = 4\n\"tools.w\" = 5\n[other]\ntools = 6\n");
    // An owned key is one name, not a path. "tools.w" therefore means the quoted root key
    // `"tools.w"` and not a `w` inside `tools`.
    auto dotted = withdraw_keys("config.toml", current, {"tools.w"});
    ASSERT_TRUE(dotted.has_value());
    EXPECT_EQ(dotted->find("tools.w"), std::string::npos);
}

// TOML has non-ASCII characters only in strings and comments. Elsewhere they are refused
// before the TOML library reads the text (it is not safe on some of them); inside strings
// and comments they are kept. The library refuses many of these texts too, so each row is
// also asked of the scanner itself.
TEST(TomlMerge, NonAsciiCharactersOutsideStringsAndCommentsAreRefused) {
    const std::string refused[] = {
        "caf\u00e9 = 1\n",                   // a bare key
        "a = 1\u00a1\n",                     // after a value, each end of the faulty ranges
        "a = 1 \u0499\n",
        "a = true\u2c5e\n",
        "a = 1979-05-27\u3057\n",
        "a = 'x'\ufb26\n",
        "a = \"x\" \ufefe\n",
        "a\u00a0= 1\n",                      // white space that TOML does not know
        "a =\u3000 1\n",
        "[t\u00e9]\n",
        "[t]\u0400\n",
        "a = [1,\u00e9 2]\n",
        "a = { b = 1\u00e9 }\n",
        "\"k\"\u00e9 = 1\n",
        "a.\u00e9 = 1\n",
        "a = \"\"\"\\\u00e9\"\"\"\n",        // an escape of a non-ASCII character
        "a = \"\"\"\\ \u00e9\n\"\"\"\n",       // after a line-ending backslash's blanks
        "\xEF\xBB\xBF\xEF\xBB\xBF" "a = 1\n",  // a second byte order mark
        // A quote where no string may begin opens none: the library reads a value or key
        // on through it.
        "a=9'\u0483\n",                      // after a value
        "x=1\"\u0399\n",
        "a = 1.'\u00e9'\n",                  // after a dot that is in a value
        "a = 1=\"\u00e9\"\n",                // after an = that follows a value
        "a = 1[\"\u00e9\"]\n",
        "a = 1{\"\u00e9\"}\n",
        "a = \"x\" \"\u00e9\"\n",             // after a closed string
        "a = [1 \"\u00e9\"]\n",
        "a = {} '\u00e9'\n",
        "k\"\u00e9\" = 1\n",                 // after a key
        "\"k\"\"\u00e9\" = 1\n",
        "[t]'\u00e9'\n",                      // after a header
    };
    for (const std::string& current : refused) {
        EXPECT_EQ(toml_library_text(current), std::nullopt) << "handed to the library: " << current;
        expect_binding_refusal(merge_into("config.toml", current, TOOLS_TOML, "tools"), current);
        expect_binding_refusal(merge_into("config.toml", "", "[tools]\nx = 1\n" + current, "tools"),
                               "desired " + current);
    }
    const std::string accepted[] = {
        "a = \"caf\u00e9 \u3000\ufefe\"\n",
        "\"cl\u00e9\" = 'valeur \u00a1'\n",
        "b = \"\"\"\n\u00c4\u0499\n\"\"\"\n",
        "c = '''\u2c5e\n\ufb26'''\n",
        "# \u00fcn\u00efc\u00f6d\u00e9 \u3057\n[t] # \u00a1\n",
        "d = \"\"\"\\\n   \u00e9crit\"\"\"\n",
        "e = \"\"\"x\\  \r\n\r\n\t\ufefe\\\n\u0400\"\"\"\n",
        // Quotes where a string may begin: a value, a key, a segment of a dotted key or of
        // a header.
        "a='\u0483'\n",
        "x=\"\u0399\"\n",
        "a=[\"\u0483\",'\u0399']\n",
        "a = [[1], [\"\u00e9\"]]\n",
        "a = [\n  \"\u00e9\", # \u00e9\n  '\u0399',\n]\n",
        "t={k=\"\u0399\"}\n",
        "t = { a = 1, \"\u00e9\" = '\u0399' }\n",
        "a = [{k = \"\u00e9\"}, {\"\u0399\" = 1}]\n",
        "\"\u00e9\".b=1\n",
        "a.'\u00e9' = 1\nb . \"\u0399\" = 2\n",
        "[a.\"\u00e9\"]\nk = 1\n",
        "[[x.'\u00e9']]\n[ \"\u0399\" . 'y' ]\n",
    };
    // The counterpart of the loop above, which keeps the scanner from refusing too much. The
    // desired document built here can hold other tables after "[tools]", for example "[a."é"]",
    // and is accepted all the same: items other than the owned one do not make it invalid.
    for (const std::string& current : accepted) {
        EXPECT_NE(toml_library_text(current), std::nullopt) << "refused before the library: " << current;
        expect_round_trip("config.toml", current, TOOLS_TOML, "tools", current);
        auto desired = merge_into("config.toml", "", "[tools]\nowned = 1\n" + current, "tools");
        EXPECT_TRUE(desired.has_value()) << "desired " << current;
    }
    // The string trimmed after a line-ending backslash reads as it is written.
    EXPECT_TRUE(toml_edit_matches("d = \"\"\"\\\n   \u00e9crit\"\"\"\n", "d = \"\u00e9crit\"\n", {}, nullptr, ""));
    // With no withdrawn keys, a null key and an empty desired text, the check comes down to
    // whether both texts hold the same values. Dropping the accent must make it fail, which shows
    // that the match above compares the decoded characters and does not skip the non-ASCII ones.
    EXPECT_FALSE(toml_edit_matches("d = \"\"\"\\\n   \u00e9crit\"\"\"\n", "d = \"ecrit\"\n", {}, nullptr, ""));
}

TEST(TomlMerge, RefusesWhatTheBindingDoesNotAllow) {
    struct Case {
        const char* what;
        const char* current;
        const char* desired;
    };
    // The first three rows have the fault in the current file and the others in the desired
    // document, and both give the same refusal. An owned item has to be a table: a string, an
    // array and an array of tables are valid TOML but are turned down. The empty current text is
    // not the reason in any row, since an empty TOML file is a valid one.
    const Case cases[] = {
        {"a current text that does not parse", "a = \n", "[tools]\n"},
        {"a duplicate key in the current text", "a = 1\na = 2\n", "[tools]\n"},
        {"a table opener at a line end", "[[\n[tools.z]\nq = 2", "[tools]\n"},
        {"a desired text that does not parse", "", "[tools\n"},
        {"an owned string value", "", "tools = \"x\"\n"},
        {"an owned array", "", "tools = [1]\n"},
        {"an owned array of tables", "", "[[tools]]\na = 1\n"},
        {"no owned item", "", "[other]\n"},
        {"a desired text that is not UTF-8", "", "[tools]\na = \"\xff\"\n"},
    };
    for (const Case& c : cases) expect_binding_refusal(merge_into("config.toml", c.current, c.desired, "tools"), c.what);
}

TEST(JsonMerge, RoundTripKeepsEveryOtherByte) {
    struct Case {
        const char* what;
        const char* path;
        const char* original;
    };
    const Case cases[] = {
        {"pretty", "s.json", "{\n  \"a\": 1,\n  \"b\": [1.50, 2e3]\n}\n"},
        {"no final newline", "s.json", "{\n  \"a\": 1\n}"},
        {"empty object", "s.json", "{}"},
        {"empty object over two lines", "s.json", "{\n}\n"},
        {"empty object holding a blank", "s.json", "{ }"},
        {"empty object holding a blank line", "s.json", "{\n\n}\n"},
        {"empty object, CRLF", "s.json", "{\r\n}\r\n"},
        {"empty object holding a tab", "s.jsonc", "{\t}"},
        {"empty object holding blanks and lines", "s.jsonc", "{  \n\t\n  }"},
        {"one line", "s.json", "{\"a\": 1, \"b\": 2}"},
        {"compact", "s.json", "{\"a\":1}"},
        {"CRLF and tabs", "s.json", "{\r\n\t\"a\": 1\r\n}\r\n"},
        {"comments holding braces and quotes", "s.jsonc",
         "{\n  // a } brace and a \" quote\n  \"a\": 1, /* { */\n  \"b\": \"// not a comment\" // end\n}\n"},
        {"trailing comma", "s.jsonc", "{\n  \"a\": 1,\n}\n"},
        {"comment after the last member", "s.jsonc", "{\n  \"a\": 1 // last\n}\n"},
        {"comments only inside", "s.jsonc", "{\n  // nothing yet\n}\n"},
        {"comments only inside, on the brace's line", "s.jsonc", "{ // top\n  /* c */ }"},
        {"a line comment holding a block opener", "s.jsonc", "{\n  \"a\": 1 // see /* here\n}\n"},
        {"comment after the root", "s.jsonc", "{\"a\": 1}\n// bye\n"},
    };
    const std::string desired = "{\"tools\": {\"shell\": true, \"n\": 1.0, \"list\": [], \"o\": {}}}";
    for (const Case& c : cases) expect_round_trip(c.path, c.original, desired, "tools", c.what);
}

TEST(JsonMerge, EditsFollowTheLayoutRules) {
    struct Case {
        const char* what;
        const char* path;
        const char* current;
        std::vector<std::string> recorded;
        const char* expected;
    };
    // The new member is laid out in the style of the file instead of being copied from the desired
    // text. With "a" indented by four blanks, "k" gets four and "x" eight; a compact "{"a":1}"
    // gets no blanks at all; a missing file gets steps of two and no final newline. The rows that
    // record "old" withdraw it and add "k" in one call. When "old" was the last member, the comma
    // after "a" goes with it and a new one is written for "k".
    const Case cases[] = {
        {"missing file", "s.json", nullptr, {}, "{\n  \"k\": {\n    \"x\": 1\n  }\n}"},
        {"appended after the last member", "s.json", "{\n    \"a\": 1\n}\n", {},
         "{\n    \"a\": 1,\n    \"k\": {\n        \"x\": 1\n    }\n}\n"},
        {"appended on one line", "s.json", "{\"a\":1}", {}, "{\"a\":1,\"k\":{\"x\":1}}"},
        {"replaced where it stands", "s.json", "{\n  \"k\": 5,\n  \"a\": 1\n}\n", {},
         "{\n  \"k\": {\n    \"x\": 1\n  },\n  \"a\": 1\n}\n"},
        {"a comment on the last line stays there", "s.jsonc", "{\n  \"a\": 1 // mine\n}\n", {},
         "{\n  \"a\": 1, // mine\n  \"k\": {\n    \"x\": 1\n  }\n}\n"},
        {"withdrawn with its comment, the separated one stays", "s.jsonc",
         "{\n  // kept\n\n  // about old\n  \"old\": 1,\n  \"a\": 2\n}\n", {"old"},
         "{\n  // kept\n\n  \"a\": 2,\n  \"k\": {\n    \"x\": 1\n  }\n}\n"},
        {"the last member's comma goes with the last member", "s.json", "{\n  \"a\": 1,\n  \"old\": 2\n}\n",
         {"old"}, "{\n  \"a\": 1,\n  \"k\": {\n    \"x\": 1\n  }\n}\n"},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> current;
        if (c.current) current = c.current;
        auto result = merge_into(c.path, current, "{\"k\": {\"x\": 1}}", "k", c.recorded);
        ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().display();
        EXPECT_EQ(*result, c.expected) << c.what;
    }
}

TEST(JsonMerge, MembersAreMatchedByTheirDecodedNames) {
    const std::string current = "{\"\\u0074ools\": 1, \"tools.x\": 2, \"my tools\": 3, \"t\": {\"tools\": 4}}";
    auto result = withdraw_keys("s.json", current, {"tools", "my tools"});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, "{\"tools.x\": 2, \"t\": {\"tools\": 4}}");
    // This call starts again from the untouched `current`. The value 2 is exchanged for {} where
    // it stands, and the first member keeps its escaped spelling, so the text around the item is
    // not written anew.
    auto dotted = merge_into("s.json", current, "{\"tools.x\": {}}", "tools.x");
    ASSERT_TRUE(dotted.has_value()) << dotted.error().display();
    EXPECT_EQ(*dotted, "{\"\\u0074ools\": 1, \"tools.x\": {}, \"my tools\": 3, \"t\": {\"tools\": 4}}");
}

TEST(JsonMerge, WithdrawingEveryMemberLeavesAnEmptyObject) {
    // What stood between the braces besides the members stays.
    struct Case {
        const char* path;
        const char* current;
        const char* expected;
    };
    // Both "a" and "b" are withdrawn in each row, although some rows hold only one of them. If a
    // member follows, the comma after the removed one goes; if the removed one was last, the comma
    // before it goes. Both ways end in "{"keep": 3}". In the last row the trailing comma goes too,
    // as nothing is left for it to follow.
    const Case cases[] = {
        {"s.json", "{\n  \"a\": 1,\n  \"b\": 2\n}\n", "{\n}\n"},
        {"s.json", "{\"a\": 1, \"b\": 2}", "{}"},
        {"s.json", "{\"b\": 2, \"keep\": 3}", "{\"keep\": 3}"},
        {"s.json", "{\"keep\": 3, \"b\": 2}", "{\"keep\": 3}"},
        {"s.jsonc", "{\n  \"a\": 1,\n  // kept, with a blank line\n\n  \"b\": 2,\n}\n",
         "{\n  // kept, with a blank line\n\n}\n"},
    };
    for (const Case& c : cases) {
        auto result = withdraw_keys(c.path, c.current, {"a", "b"});
        ASSERT_TRUE(result.has_value()) << c.current << ": " << result.error().display();
        EXPECT_EQ(*result, c.expected) << c.current;
    }
}

TEST(JsonMerge, RefusesWhatTheBindingDoesNotAllow) {
    struct Case {
        const char* what;
        const char* path;
        // Optional because an existing empty file and a missing file must be told apart: "" is
        // refused, whereas nullopt lets the desired document alone decide the outcome.
        std::optional<std::string_view> current;
        std::string desired;
    };
    // `ok` is a valid desired document, so rows that use it are refused for their current text.
    // The other strings sit on either side of a limit. In `deep` the root and 128 arrays make 129
    // levels, while the root, "k" and 126 arrays in `deep_enough` make 128. In `many` the root,
    // "k", "a" and 19,998 numbers make 20,001 values.
    const std::string ok = "{\"k\": {}}";
    std::string deep = "{\"k\": ";
    for (int i = 0; i < 128; ++i) deep += "[";
    deep += std::string(128, ']') + "}";
    std::string deep_enough = "{\"k\": {\"d\": ";
    for (int i = 0; i < 126; ++i) deep_enough += "[";
    deep_enough += std::string(126, ']') + "}}";
    std::string many = "{\"k\": {\"a\": [";
    for (int i = 0; i < 19'998; ++i) many += i == 0 ? "0" : ",0";
    many += "]}}";
    // The extension selects the grammar. A ".json" file takes neither comments nor trailing
    // commas; a ".jsonc" file takes both but nothing looser, so bare names, single quotes,
    // hexadecimal numbers and a unary plus are refused there as well.
    const Case cases[] = {
        {"a comment in a .json file", "s.json", "{/* c */}", ok},
        {"a trailing comma in a .json file", "s.json", "{\"a\": 1,}", ok},
        {"an empty existing file", "s.json", "", ok},
        {"a root that is not an object", "s.json", "[]", ok},
        {"a byte order mark", "s.json", "\xEF\xBB\xBF{}", ok},
        {"a repeated member", "s.json", "{\"a\": 1, \"a\": 2}", ok},
        {"a loose name", "s.jsonc", "{a: 1}", ok},
        {"a single-quoted string", "s.jsonc", "{\"a\": 'x'}", ok},
        {"a hexadecimal number", "s.jsonc", "{\"a\": 0x1}", ok},
        {"a unary plus", "s.jsonc", "{\"a\": +1}", ok},
        {"a missing comma", "s.jsonc", "{\"a\": 1 \"b\": 2}", ok},
        {"a file of comments only", "s.jsonc", "// nothing\n/* at all */\n", ok},
        {"an owned array", "s.json", std::nullopt, "{\"k\": []}"},
        {"an owned string", "s.json", std::nullopt, "{\"k\": \"x\"}"},
        {"no owned member", "s.json", std::nullopt, "{\"other\": {}}"},
        {"a desired document of comments only", "s.jsonc", std::nullopt, "// nothing"},
        {"a desired repeated member", "s.json", std::nullopt, "{\"k\": {\"a\": 1, \"a\": 1}}"},
        {"a desired document 129 levels deep", "s.json", std::nullopt, deep},
        {"a desired document of 20,001 values", "s.json", std::nullopt, many},
    };
    for (const Case& c : cases) expect_binding_refusal(merge_into(c.path, c.current, c.desired, "k"), c.what);
    EXPECT_TRUE(merge_into("s.json", std::nullopt, deep_enough, "k").has_value());
    // Taking "0," out of the front of the array leaves 19,997 numbers, which with the three
    // containers makes exactly 20,000 values. Together with the refused row this pins the limit to
    // a single value.
    std::string just_enough = many;
    just_enough.replace(just_enough.find("[0,"), 3, "[");
    EXPECT_TRUE(merge_into("s.json", std::nullopt, just_enough, "k").has_value());
}

// The value limit bounds what is read, the current file and the desired document, not
// the merged result; and the merge of a file of many members is quick.
TEST(JsonMerge, TheValueLimitBoundsTheInputs) {
    // Returns an object of `count` distinct members on one line, which counts as `count` + 1
    // values because the root is one too. That is why the call at the limit passes the maximum
    // less one, and the call with the maximum itself is already one value over.
    auto members = [](std::size_t count) {
        std::string text = "{";
        for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "\"m" : ", \"m") + std::to_string(i) + "\": 0";
        return text + "}";
    };
    // The root and 19,999 members: exactly 20,000 values.
    const std::string full = members(CONTRIBUTION_MAX_VALUES - 1);
    auto merged = merge_into("s.json", full, "{\"k\": {\"x\": 1}}", "k");
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    // The file has 20,000 values and the merge adds "k" and "x", so the result holds 20,002 and is
    // still accepted. The expected text drops the closing brace and puts the new member before it,
    // with a blank after comma and colon as in the rest of that line.
    EXPECT_EQ(*merged, full.substr(0, full.size() - 1) + ", \"k\": {\"x\": 1}}");
    expect_binding_refusal(merge_into("s.json", members(CONTRIBUTION_MAX_VALUES), "{\"k\": {}}", "k"),
                           "a current file of 20,001 values");
    // Both inputs at the limit: the result holds nearly twice as many values.
    std::string owned = "{\"k\": {\"a\": [";
    // The root, "k" and "a" take three values, which leaves the maximum less three for the
    // numbers. Merged into `full`, the two documents share one root and give 39,999 values.
    for (std::size_t i = 0; i < CONTRIBUTION_MAX_VALUES - 3; ++i) owned += i == 0 ? "0" : ",0";
    owned += "]}}";
    EXPECT_TRUE(merge_into("s.json", full, owned, "k").has_value());
}

TEST(StructuredMerge, RefusesKeysPathsAndSizesOutsideTheRules) {
    const std::string desired = "[tools]\n";
    struct Case {
        const char* what;
        const char* path;
        std::string key;
        std::vector<std::string> recorded;
    };
    // The extension is compared with its case, and a name that is nothing but ".toml" has no
    // extension. The C1 control is U+0085, the two bytes C2 85 in UTF-8; neither byte is an ASCII
    // control, so finding it takes decoded characters. Recorded keys are held to the length rule
    // of the owned key, and their number is limited too.
    const Case cases[] = {
        {"upper-case extension", "config.TOML", "tools", {}},
        {"another extension", "config.yaml", "tools", {}},
        {"a dot file without an extension", ".toml", "tools", {}},
        {"no extension", "toml", "tools", {}},
        {"a key with a tab", "config.toml", "to\tols", {}},
        {"an empty key", "config.toml", "", {}},
        {"a key with a C1 control", "config.toml", "to\xC2\x85ols", {}},
        {"a key with DEL", "config.toml", "to\x7Fols", {}},
        {"a key of 256 bytes", "config.toml", std::string(256, 'k'), {}},
        {"a recorded key of 256 bytes", "config.toml", "tools", {std::string(256, 'k')}},
        {"2,001 recorded keys", "config.toml", "tools", std::vector<std::string>(2001, "x")},
    };
    for (const Case& c : cases) expect_binding_refusal(merge_into(c.path, "", desired, c.key, c.recorded), c.what);
    // The other side of the limits: 2,000 recorded keys pass where 2,001 do not. They are all the
    // same "x", so neither repeated keys nor keys without an item in the file are a reason to
    // refuse.
    EXPECT_TRUE(merge_into("config.toml", "", "[\"" + std::string(253, 'k') + "\"]\n", std::string(253, 'k'),
                      std::vector<std::string>(2000, "x"))
                    .has_value());

    // A current text of exactly 4 MiB is read; one byte more is not.
    std::string big = "a = \"" + std::string(CONTRIBUTION_MAX_TEXT_BYTES - 7, 'x') + "\"\n";
    // Around the x's stand five bytes of `a = "` and two of the closing quote and newline, hence
    // the 7. This has to be exact, because the next checks depend on one byte more being too many.
    // In the last check both inputs are within the limit and only the spliced text exceeds it.
    ASSERT_EQ(big.size(), CONTRIBUTION_MAX_TEXT_BYTES);
    EXPECT_TRUE(withdraw_keys("config.toml", big, {}).has_value());
    expect_binding_refusal(withdraw_keys("config.toml", big + "\n", {}), "4 MiB and one byte");
    // A result beyond 4 MiB is refused.
    expect_binding_refusal(merge_into("config.toml", big, desired, "tools"), "a result beyond 4 MiB");
}

TEST(StructuredMerge, ThePostCheckCatchesAWrongSplice) {
    const std::string current = "a = 1\n\n[tools]\nx = 1\n";
    const std::string desired = "[tools]\nx = 2\n";
    const std::string key = "tools";
    // The arguments are the text before, the text after, the withdrawn keys, the owned key or
    // null, and the desired document. The spliced text is compared by what it means, so this
    // correct result has to pass before the refusals below say anything.
    EXPECT_TRUE(toml_edit_matches(current, "a = 1\n\n[tools]\nx = 2\n", {}, &key, desired));
    // A splice that lost a user key, kept the old value, lost the owned item, or moved a
    // user key under a table is not what was meant.
    for (const char* wrong : {"[tools]\nx = 2\n", "a = 1\n\n[tools]\nx = 1\n", "a = 1\n",
                              "[tools]\nx = 2\na = 1\n", "a = 1\n\n[tools]\nx = 2\ny = 3\n", "a = 1\n[tools\n"}) {
        // In the fourth text "a = 1" is still there byte for byte, but below "[tools]" it is
        // tools.a. The fifth has everything that was asked for plus an extra `y`, and the last
        // does not parse. Looking for the expected lines would let the fourth and fifth through.
        EXPECT_FALSE(toml_edit_matches(current, wrong, {}, &key, desired)) << wrong;
    }
    // A plain == on doubles would get two of these wrong: NaN is not equal to itself, though an
    // untouched "nan" has to count as unchanged, and 0.0 equals -0.0, though the sign was altered.
    // The third pair has equal numbers of different types, integer and float, which must not match
    // either.
    EXPECT_TRUE(toml_edit_matches("a = nan\n", "a = nan # same\n", {}, nullptr, ""));
    EXPECT_FALSE(toml_edit_matches("a = 0.0\n", "a = -0.0\n", {}, nullptr, ""));
    EXPECT_FALSE(toml_edit_matches("a = 1\n", "a = 1.0\n", {}, nullptr, ""));
}

TEST(ApplyStructuredContribution, BindsTheHostAndTheParser) {
    const std::string current = "a = 1\n";
    const std::string digest = core::sha256_digest_text(current);
    const ContributionFile file{current, 0644};
    const ContributionFile desired{"[tools]\nx = 1\n", 0640};
    // The last field is the digest of the file that the plan was made for. It is taken from
    // `current`, so it fits `file` and no other content; for a file that did not exist, null takes
    // its place.
    protocol::Contribution bound{"toml/1", "tools", core::json::Value(digest)};

    auto made = apply_structured_contribution("config.toml", file, desired, bound, std::nullopt,
                                              RecordedAs::unrecorded);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    // The unrecorded file had mode 0644 and comes out with the 0640 of the desired file. In the
    // rewrite further down, where the file is recorded as written, the mode 0600 found on disk is
    // kept instead, so a mode changed after the install survives the next one.
    EXPECT_EQ(*made, (ContributionFile{"a = 1\n\n[tools]\nx = 1\n", 0640}));
    auto absent = apply_structured_contribution("config.toml", std::nullopt, desired,
                                                protocol::Contribution{"toml/1", "tools", nullptr}, std::nullopt,
                                                RecordedAs::unrecorded);
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(*absent, (ContributionFile{"[tools]\nx = 1\n", 0640}));
    // The digest has to be that of the merged content, as this is now the file on disk; the one in
    // `bound` would no longer fit.
    auto rewritten = apply_structured_contribution(
        "config.toml", ContributionFile{made->content, 0600}, desired,
        protocol::Contribution{"toml/1", "tools", core::json::Value(core::sha256_digest_text(made->content))},
        std::vector<std::string>{"tools"}, RecordedAs::written);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(*rewritten, (ContributionFile{made->content, 0600}));

    struct Case {
        const char* what;
        std::string path;
        std::optional<ContributionFile> current;
        std::optional<ContributionFile> desired;
        protocol::Contribution contribution;
        std::optional<std::vector<std::string>> recorded;
        RecordedAs recorded_as;
    };
    // Most rows change one thing in a call that would succeed. A file recorded as written needs
    // recorded keys: without them, or with an empty list, it counts as written whole and is not
    // merged into. A desired file of nullopt is refused here, although the merge below this layer
    // takes nullopt as a withdrawal.
    const Case cases[] = {
        {"another host digest", "config.toml", file, desired,
         {"toml/1", "tools", core::json::Value(core::sha256_digest_text("other"))}, std::nullopt,
         RecordedAs::unrecorded},
        // A plan not bound to the file as it is: refused as ever, record or none.
        {"another host digest, the record of owned keys lost", "config.toml", file, desired,
         {"toml/1", "tools", core::json::Value(core::sha256_digest_text("other"))}, std::nullopt,
         RecordedAs::written_keys_lost},
        {"a digest for a missing file", "config.toml", std::nullopt, desired, bound, std::nullopt,
         RecordedAs::unrecorded},
        {"null for an existing file", "config.toml", file, desired, {"toml/1", "tools", nullptr}, std::nullopt,
         RecordedAs::unrecorded},
        {"a host digest that is no string", "config.toml", file, desired, {"toml/1", "tools", 1}, std::nullopt,
         RecordedAs::unrecorded},
        {"another parser", "config.toml", file, desired, {"json/1", "tools", core::json::Value(digest)},
         std::nullopt, RecordedAs::unrecorded},
        {"a parser id of the right format but not exact", "config.toml", file, desired,
         {"toml/1 ", "tools", core::json::Value(digest)}, std::nullopt, RecordedAs::unrecorded},
        {"an owned key with a newline", "config.toml", file, desired, {"toml/1", "to\nols", core::json::Value(digest)},
         std::nullopt, RecordedAs::unrecorded},
        {"a file written whole", "config.toml", file, desired, bound, std::nullopt, RecordedAs::written},
        {"a file written whole, empty keys", "config.toml", file, desired, bound, std::vector<std::string>{},
         RecordedAs::written},
        {"no desired file", "config.toml", file, std::nullopt, bound, std::nullopt, RecordedAs::unrecorded},
    };
    for (const Case& c : cases) {
        auto result = apply_structured_contribution(c.path, c.current, c.desired, c.contribution, c.recorded,
                                                    c.recorded_as);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().code(), ProviderErrorCode::stale) << c.what;
        EXPECT_EQ(result.error().detail(), FORWARD_BINDING_REFUSAL) << c.what;
    }
    // Recorded while the record of its owned keys is lost: named, with the way out.
    auto lost = apply_structured_contribution("config.toml", file, desired, bound, std::nullopt,
                                              RecordedAs::written_keys_lost);
    // The digest fits here, so the lost record is what stops the call. The row above with the same
    // lost record but another digest gets the general refusal, which means that the digest has to
    // be checked first. The code is the same in both cases and only the detail tells them apart.
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().code(), ProviderErrorCode::stale);
    EXPECT_EQ(lost.error().detail(), "config.toml is recorded as written by this provider, but the record of what it "
                                     "owns in it is lost; remove this setup with forward configuration, which keeps "
                                     "the file as it is, then install again");

    // Mode 0200 gives the owner write but no read permission. The content and digest passed in
    // still fit each other, so the mode alone causes the refusal, and it is reported as
    // recovery_required instead of stale.
    auto no_read = apply_structured_contribution("config.toml", ContributionFile{current, 0200}, desired, bound,
                                                 std::nullopt, RecordedAs::unrecorded);
    ASSERT_FALSE(no_read.has_value());
    EXPECT_EQ(no_read.error().code(), ProviderErrorCode::recovery_required);
    EXPECT_EQ(no_read.error().detail(),
              "forward configuration request, content or physical target changed; recovery requires the original "
              "request");
}

// The digest of an owned item follows its values and nothing else: each row's two texts
// give the same digest exactly when `same`.
TEST(OwnedItemDigest, FollowsTheItemsValuesNotTheLayoutOrTheRest) {
    struct Row {
        std::string_view path;
        std::string_view a;
        std::string_view b;
        bool same;
    };
    // Order counts in one format only: swapping `n` and `command` in TOML keeps the digest,
    // swapping "a" and "b" in JSON changes it. The boundaries of names and values count as well:
    // `ab = ""` and `a = "b"` have the same letters in a row, so joining them without lengths or
    // marks would make them collide. The kind counts too, as for 1, 1.0 and "1". Arrays and null
    // get a digest although the merge would not accept them as owned items.
    const Row rows[] = {
        {"config.toml", "[vesk]\ncommand = \"run\"\nn = 1\n", "vesk = { n = 1, command = \"run\" }\n", true},
        {"config.toml", "[vesk]\ncommand = \"run\"\n", "vesk.command = 'run' # mine\nmodel = 2\n", true},
        {"config.toml", "[vesk.deep]\nx = [1, 2]\n", "[vesk]\ndeep = { x = [ 1, 2 ] }\n", true},
        {"config.toml", "[vesk]\nf = nan\n", "[vesk]\nf = -nan\n", true},
        {"config.toml", "[vesk]\ncommand = \"run\"\n", "[vesk]\ncommand = \"other\"\n", false},
        {"config.toml", "[vesk]\nn = 1\n", "[vesk]\nn = 1.0\n", false},
        {"config.toml", "[vesk]\nn = 1\n", "[vesk]\nn = \"1\"\n", false},
        {"config.toml", "[vesk]\nx = [\"a\", \"b\"]\n", "[vesk]\nx = [\"a\"]\ny = [\"b\"]\n", false},
        {"config.toml", "[vesk]\nab = \"\"\n", "[vesk]\na = \"b\"\n", false},
        {"config.toml", "[vesk]\nd = 2024-01-02T03:04:05Z\n", "[vesk]\nd = 2024-01-02T03:04:05\n", false},
        {"config.toml", "vesk = { }\n", "vesk = [ ]\n", false},
        {"agents/acc.jsonc", "{\"vesk\": {\"a\": [1, true]}}", "{\n  // mine\n  \"vesk\": {\"a\": [1, true,],},\n}\n",
         true},
        {"agents/acc.jsonc", "{\"vesk\": {\"a\": 1}, \"mine\": 1}", "{\"mine\": 2, \"vesk\": {\"a\": 1}}", true},
        {"agents/acc.jsonc", "{\"vesk\": {\"a\": 1}}", "{\"vesk\": {\"a\": 1.0}}", false},
        {"agents/acc.jsonc", "{\"vesk\": {\"a\": 1, \"b\": 2}}", "{\"vesk\": {\"b\": 2, \"a\": 1}}", false},
        {"agents/acc.jsonc", "{\"vesk\": [\"ab\"]}", "{\"vesk\": [\"a\", \"b\"]}", false},
        {"agents/acc.jsonc", "{\"vesk\": null}", "{\"vesk\": false}", false},
    };
    for (const Row& row : rows) {
        std::optional<std::string> a = owned_item_digest(row.path, row.a, "vesk");
        std::optional<std::string> b = owned_item_digest(row.path, row.b, "vesk");
        // Both digests must exist before they are compared. Two empty optionals are equal, so a
        // row marked `same` would otherwise pass with no digest computed at all.
        ASSERT_TRUE(a && b) << row.a << " | " << row.b;
        EXPECT_EQ(*a == *b, row.same) << row.a << " | " << row.b;
    }
    // None where there is no item to compare.
    EXPECT_EQ(owned_item_digest("config.toml", "model = 1\n", "vesk"), std::nullopt);
    // A text that does not parse gives nullopt just like a missing item, a JSON root that is not
    // an object and an unknown extension. A caller cannot tell these cases apart from the result.
    EXPECT_EQ(owned_item_digest("config.toml", "vesk = \n", "vesk"), std::nullopt);
    EXPECT_EQ(owned_item_digest("agents/acc.jsonc", "{\"mine\": 1}", "vesk"), std::nullopt);
    EXPECT_EQ(owned_item_digest("agents/acc.jsonc", "[{\"vesk\": 1}]", "vesk"), std::nullopt);
    EXPECT_EQ(owned_item_digest("notes.txt", "vesk = 1\n", "vesk"), std::nullopt);
}

}  // namespace
}  // namespace vss::engine::structured_merge_test
