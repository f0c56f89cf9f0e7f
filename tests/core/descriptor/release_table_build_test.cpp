// The release table named at configure time is read strictly: a crafted table is either
// refused by the configure, naming the release, row and member at fault, or compiled into
// a program whose every value equals the table's byte for byte. The refusals are checked
// in one run of the configure-time check in script mode; the accepted tables are compiled
// by one small build of the same functions the program's build uses.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::release_table_build_test {
namespace {

// A table as JSON source: every value is kept as the literal text written into the file,
// so that a case can write any spelling, or leave a member out (nullopt).
struct Row {
    // Each field holds JSON source rather than a plain value, so a string carries its own quotes:
    // "0" is written as the number 0, while quoted("") is written as an empty string. This is what
    // lets byte_length be "1e3" or "01052".
    std::optional<std::string> platform, url, sha256, entry_point, byte_length, archive;
    std::string extra;  // members appended as written, e.g. `, "x": 1`
};

struct Release {
    std::optional<std::string> version, command;
    std::vector<Row> rows;
    std::string extra;
};

struct Table {
    std::optional<std::string> comment;
    std::optional<Release> current, previous;
    // Needed for a "previous" that is not an object at all, such as null. It wins over `previous`,
    // so a case can set it without clearing the release that base_table() filled in.
    std::optional<std::string> previous_literal;  // written instead of `previous`
    std::string extra;
};

// Adds the quotes and escapes nothing. Text with a backslash, a quote or a control character must
// be passed as a finished literal instead.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Builds a release that the check accepts, so that a case needs to change only the member it is
// about. The version must have at least four characters, because substr(4) below throws on a
// shorter one.
Release base_release(const std::string& version, const std::string& host) {
    Release release{quoted(version), quoted("vesk"), {}, ""};
    const char* platforms[] = {"linux/arm64", "linux/x86_64", "macos/arm64", "macos/x86_64", "windows/arm64", "windows/x86_64"};
    for (int i = 0; i < 6; ++i) {
        const std::string platform = platforms[i];
        const std::string os = platform.substr(0, platform.find('/'));
        const std::string arch = platform.substr(platform.find('/') + 1);
        const std::string url = "https://" + host + "/cli/vesk-" + version + "-" + os + "-" +
                                (arch == "arm64" ? "aarch64" : arch) + (os == "windows" ? ".exe" : "");
        // Exactly large enough: 7 characters of "sha256:", 64 digits and the terminating zero make
        // 72.
        char digest[72];
        // Gives each row its own digest, ending in a0 for the first row and a5 for the sixth, so
        // that rows swapped in the compiled table would show.
        std::snprintf(digest, sizeof digest, "sha256:%064x", 0xa0 + i);
        // Appends the version's last digits as text, which keeps the lengths distinct between
        // releases too: row 0 gets 100052 for 1.0.52 and 100049 for 1.0.49.
        const std::string length = std::to_string(1000 + i) + version.substr(4);
        release.rows.push_back(Row{quoted(platform), quoted(url), quoted(digest), quoted(""), length, "0", ""});
    }
    return release;
}

Table base_table(const std::string& host = "downloads.example.test") {
    return Table{quoted("pinned releases"), base_release("1.0.52", host), base_release("1.0.49", host), std::nullopt, ""};
}

// Appends one member to an object under construction, or nothing when the literal is absent. `out`
// must already hold the opening brace: its last character decides whether a comma is due, so
// leaving out the first member still gives valid JSON.
void member(std::string& out, const char* name, const std::optional<std::string>& literal) {
    if (!literal) return;
    if (out.back() != '{') out += ", ";
    out += quoted(name) + ": " + *literal;
}

std::string release_json(const Release& release) {
    std::string out = "{";
    member(out, "version", release.version);
    member(out, "command", release.command);
    std::string rows = "[";
    for (const Row& row : release.rows) {
        std::string r = "{";
        member(r, "platform", row.platform);
        member(r, "url", row.url);
        member(r, "sha256", row.sha256);
        member(r, "entry_point", row.entry_point);
        member(r, "byte_length", row.byte_length);
        member(r, "archive", row.archive);
        // `rows` starts as "[", of size 1, so only the rows after the first get a comma. The row's
        // extra text goes in just before the closing brace and has to bring its own comma.
        rows += std::string(rows.size() > 1 ? ",\n    " : "\n    ") + r + row.extra + "}";
    }
    member(out, "artifacts", rows + "\n  ]");
    return out + release.extra + "}";
}

std::string table_json(const Table& table) {
    std::string out = "{";
    member(out, "_comment", table.comment);
    if (table.current) member(out, "current", release_json(*table.current));
    if (table.previous_literal) {
        member(out, "previous", table.previous_literal);
    } else if (table.previous) {
        member(out, "previous", release_json(*table.previous));
    }
    // The extra text follows the last member, so an appended member starts with ", ". Appending
    // also makes it possible to write a member name twice, which the struct alone could not
    // express.
    return out + table.extra + "}\n";
}

struct Crafted {
    // The defaults let a case be as short as {"missing"}. An absent edit is an empty
    // std::function, which must not be called, so write_crafted tests each one first.
    Crafted(std::string name_, std::function<void(Table&)> edit_ = nullptr,
            std::function<void(std::string&)> edit_text_ = nullptr)
        : name(std::move(name_)), edit(std::move(edit_)), edit_text(std::move(edit_text_)) {}
    std::string name;
    std::function<void(Table&)> edit;
    std::function<void(std::string&)> edit_text;  // applied to the written JSON
};

RunOptions with_program(std::string program, int timeout_seconds = 60) {
    RunOptions options;
    options.program = std::move(program);
    options.timeout_seconds = timeout_seconds;
    return options;
}

// Writes one case to a file named after it and adds the path to `files`. The order matters: `edit`
// changes the values before they become JSON, and `edit_text` then breaks the finished text in
// ways no field could. Names must be unique within a directory, or a later case overwrites an
// earlier one.
void write_crafted(const TempDir& dir, const Crafted& crafted, std::vector<std::string>& files) {
    Table table = base_table();
    if (crafted.edit) crafted.edit(table);
    std::string text = table_json(table);
    if (crafted.edit_text) crafted.edit_text(text);
    files.push_back(dir.join(crafted.name + ".json"));
    write_file(files.back(), text);
}

// CMake separates list items with semicolons, so a path that contains one would arrive as two
// tables.
std::string joined_list(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ";") + item;
    return out;
}

// Runs the configure-time check on every file in one script run; answers the verdicts.
std::vector<std::string> check_tables(const std::vector<std::string>& files) {
    // The -D definition has to come before -P, because CMake only passes definitions to a script
    // when they precede it.
    const RunResult run = run_program({"-DTABLES=" + joined_list(files), "-P",
                                       std::string(VSS_SOURCE_DIR) + "/tests/support/release_table_probe/check_tables.cmake"},
                                      with_program(VSS_CMAKE_COMMAND));
    // Not an ASSERT, which returns without a value and so does not compile in a function that
    // returns a vector.
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> verdicts;
    // A file without a verdict still takes a slot, as an empty string. Callers pair verdicts with
    // files by index, and the empty text then fails their comparison for the right file.
    for (const std::string& file : files) verdicts.push_back(exists(file + ".verdict") ? read_file(file + ".verdict") : "");
    return verdicts;
}

std::string hex_of(const std::string& bytes) {
    std::string out;
    char pair[3];
    // Read as unsigned char, since a negative char would be widened by sign extension and print as
    // ffffffc3 instead of c3. Hex keeps each value on one line of plain ASCII, whatever bytes it
    // holds: "é" in UTF-8 becomes c3a9.
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

// What the probe program prints for a table, computed from the program's own strict JSON
// reader over the same file.
std::string expected_print(const std::string& text) {
    // Refuses repeated members, as the configure-time check does. On failure the message is
    // returned as the expected output, so the comparison in the test fails and shows why.
    auto table = core::json::parse(text, core::json::ReadOptions{.duplicates = core::json::Duplicates::refuse});
    if (!table) return "unreadable: " + table.error().message;
    std::string out;
    auto line = [&](const std::string& path, const std::string& value) { out += path + " " + value + "\n"; };
    for (const char* which : {"current", "previous"}) {
        // The lookups from here on are dereferenced without a test. They rely on a table that the
        // check has accepted, with both releases and all row members present.
        const core::json::Value& release = *table->find(which);
        const std::string name = which;
        line(name + ".version", hex_of(*release.find("version")->as_string()));
        // The command and delivered_by lines are expected for the current release only. The check
        // refuses a delivered_by member in the table, so the expected value is the constant
        // "none".
        if (name == "current") {
            line(name + ".command", hex_of(*release.find("command")->as_string()));
            line(name + ".delivered_by", "none");
        }
        const core::json::Array& rows = *release.find("artifacts")->as_array();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string row = name + "." + std::to_string(i) + ".";
            for (const char* text_member : {"platform", "url", "sha256", "entry_point"}) {
                line(row + text_member, hex_of(*rows[i].find(text_member)->as_string()));
            }
            // Numbers are compared in decimal after a 64-bit read, so a length that lost precision
            // on its way through CMake would differ here.
            line(row + "byte_length", std::to_string(*rows[i].find("byte_length")->as_u64()));
            line(row + "archive", std::to_string(*rows[i].find("archive")->as_u64()));
        }
    }
    return out;
}

// Configures the probe build over `tables` in `build`; builds it when `build_it`.
RunResult configure_probe(const std::string& build, const std::vector<std::string>& tables) {
    // Hands on the generator, make program and compiler of the surrounding build instead of
    // letting CMake pick its own. Those macros must expand to string literals, because some are
    // joined to the option text by the preprocessor. The timeout is 240 seconds rather than the
    // default 60, as configuring has to try out the compiler.
    return run_program({"-S", std::string(VSS_SOURCE_DIR) + "/tests/support/release_table_probe", "-B", build, "-G",
                        VSS_CMAKE_GENERATOR, "-DCMAKE_MAKE_PROGRAM=" VSS_MAKE_PROGRAM, "-DCMAKE_CXX_COMPILER=" VSS_CXX_COMPILER,
                        "-DCMAKE_BUILD_TYPE=", "-DPROBE_TABLES=" + joined_list(tables)},
                       with_program(VSS_CMAKE_COMMAND, 240));
}

struct Refusal {
    Crafted table;
    std::string place;   // the release, row and member the message names
    std::string reason;  // a part of the reason
};

// Sets one member of a row of the current release, chosen by pointer to member; nullopt leaves the
// member out of the JSON. The index counts from 0 while the messages count from 1, so index 1 is
// the "row 2" of the expected places.
void set_row(Table& t, int row, std::optional<std::string> Row::*field, std::optional<std::string> literal) {
    t.current->rows[row].*field = std::move(literal);
}

TEST(ReleaseTableBuild, ConfigureRefusesEachFaultNamingItsMember) {
    const std::string row2 = "release \"current\", row 2";
    // Returns an edit for the second row. The inner lambda copies the field and literal, since it
    // runs in write_crafted, long after this call has ended.
    auto in_row2 = [](std::optional<std::string> Row::*field, std::optional<std::string> literal) {
        return [=](Table& t) { set_row(t, 1, field, literal); };
    };
    auto replace_once = [](std::string from, std::string to) {
        return [=](std::string& text) {
            const std::size_t at = text.find(from);
            // Stops an edit whose search text is no longer in the base table. The case would
            // otherwise write an unbroken table and fail with a puzzling "accepted".
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        };
    };
    // Each entry gives the damage, the exact place the message must name, and a part of its
    // reason. Limits are tried just outside the range: 9007199254740993 is one above the largest
    // accepted length, and 0 one below the smallest. Some faults depend on how the text is laid
    // out: "unterminated" cuts three characters into the first "1.0.49", leaving "1.0 without its
    // closing quote, and since the current release never mentions that version, the place is the
    // previous release's version.
    const std::vector<Refusal> cases = {
        // Not strict JSON.
        {{"text_after", nullptr, [](std::string& s) { s += "x"; }}, "the table", "not strict JSON: text after the value"},
        {{"comment", nullptr, replace_once("\"current\": {", "\"current\": /* pinned */ {")}, "member \"current\"", "expected a value"},
        {{"repeated_member", [](Table& t) { t.current->rows[1].extra = ", \"archive\": 1"; }}, row2, "member \"archive\" appears twice"},
        {{"leading_zero", in_row2(&Row::byte_length, "01052")}, row2 + ", member \"byte_length\"", "not strict JSON"},
        {{"line_end_in_string", in_row2(&Row::entry_point, "\"a\nb\"")}, row2 + ", member \"entry_point\"", "control character in a string"},
        {{"nul_escape", in_row2(&Row::entry_point, R"("vesk\u0000x")")}, row2 + ", member \"entry_point\"", "holds U+0000"},
        {{"lone_surrogate", in_row2(&Row::entry_point, R"("\ud800x")")}, row2 + ", member \"entry_point\"", "unpaired surrogate"},
        {{"short_unicode_escape", in_row2(&Row::entry_point, R"("v\u12")")}, row2 + ", member \"entry_point\"", "without four hexadecimal digits"},
        {{"bad_escape", in_row2(&Row::url, R"("https://h\x41/")")}, row2 + ", member \"url\"", "invalid escape"},
        {{"unterminated", nullptr, [](std::string& s) { s.resize(s.find("1.0.49") + 3); }}, "release \"previous\", member \"version\"", "unterminated string"},
        {{"invalid_utf8", [](Table& t) { t.comment = "\"caf\xc3\""; }}, "the table", "invalid UTF-8"},
        {{"control_byte", [](Table& t) { t.comment = "\"a\x01\""; }}, "the table", "control character 0x01"},
        {{"single_quotes", [](Table& t) { t.comment = "'pinned'"; }}, "member \"_comment\"", "expected a value"},
        // The table's members.
        {{"previous_null", [](Table& t) { t.previous_literal = "null"; }}, "member \"previous\"", "must be an object, not null"},
        {{"previous_missing", [](Table& t) { t.previous.reset(); }}, "member \"previous\"", "is missing"},
        {{"unknown_member", [](Table& t) { t.extra = ", \"next\": {}"; }}, "member \"next\"", "is not a member of the release table"},
        {{"comment_not_text", [](Table& t) { t.comment = "7"; }}, "member \"_comment\"", "must be a string"},
        {{"delivered_by", [](Table& t) { t.current->extra = R"(, "delivered_by": ["a", "b"])"; }}, "release \"current\", member \"delivered_by\"", "is not a member"},
        {{"version", [](Table& t) { t.current->version = quoted("1.0.53"); }}, "release \"current\", member \"version\"", "must be \"1.0.52\""},
        {{"previous_version", [](Table& t) { t.previous->version = quoted("1.0.52"); }}, "release \"previous\", member \"version\"", "must be \"1.0.49\""},
        {{"command_backslash", [](Table& t) { t.current->command = R"("a\\bc")"; }}, "release \"current\", member \"command\"", "must be \"vesk\""},
        {{"command_substitution", [](Table& t) { t.previous->command = quoted("@command_current@"); }}, "release \"previous\", member \"command\"", "must be \"vesk\""},
        {{"command_number", [](Table& t) { t.current->command = "1"; }}, "release \"current\", member \"command\"", "must be a string, not number"},
        {{"five_rows", [](Table& t) { t.previous->rows.pop_back(); }}, "release \"previous\", member \"artifacts\"", "must be an array of 6 rows"},
        {{"row_empty", [](Table& t) { t.current->rows[1] = Row{}; }}, row2 + ", member \"platform\"", "is missing"},
        {{"row_member_missing", in_row2(&Row::sha256, std::nullopt)}, row2 + ", member \"sha256\"", "is missing"},
        {{"row_member_unknown", [](Table& t) { t.current->rows[1].extra = R"(, "size": 1)"; }}, row2 + ", member \"size\"", "is not a member"},
        // Rows.
        {{"platform_order", [](Table& t) { std::swap(t.current->rows[0], t.current->rows[1]); }}, "release \"current\", row 1, member \"platform\"", "must be \"linux/arm64\""},
        {{"platform_name", in_row2(&Row::platform, quoted("linux/amd64"))}, row2 + ", member \"platform\"", "must be \"linux/x86_64\""},
        {{"url_backslash", in_row2(&Row::url, R"("https://downloads.example.test/cli/vesk-1.0.52-linux\\x86_64")")}, row2 + ", member \"url\"", "\"/cli/vesk-1.0.52-linux-x86_64\""},
        {{"url_other_version", in_row2(&Row::url, quoted("https://downloads.example.test/cli/vesk-1.0.49-linux-x86_64"))}, row2 + ", member \"url\"", "must be \"https://\""},
        {{"url_http", in_row2(&Row::url, quoted("http://downloads.example.test/cli/vesk-1.0.52-linux-x86_64"))}, row2 + ", member \"url\"", "must be \"https://\""},
        {{"url_user", in_row2(&Row::url, quoted("https://me@downloads.example.test/cli/vesk-1.0.52-linux-x86_64"))}, row2 + ", member \"url\"", "the download host"},
        {{"url_quote", in_row2(&Row::url, R"("https://d\".test/cli/vesk-1.0.52-linux-x86_64")")}, row2 + ", member \"url\"", "the download host"},
        {{"url_no_host", in_row2(&Row::url, quoted("https:///cli/vesk-1.0.52-linux-x86_64"))}, row2 + ", member \"url\"", "the download host"},
        {{"url_other_host", [](Table& t) { t.previous->rows[5].url = quoted("https://mirror.example.test/cli/vesk-1.0.49-windows-x86_64.exe"); }},
         "release \"previous\", row 6, member \"url\"", "same download host as the other rows (downloads.example.test)"},
        {{"windows_without_exe", [](Table& t) { t.current->rows[4].url = quoted("https://downloads.example.test/cli/vesk-1.0.52-windows-aarch64"); }},
         "release \"current\", row 5, member \"url\"", "\"/cli/vesk-1.0.52-windows-aarch64.exe\""},
        {{"digest_upper", in_row2(&Row::sha256, quoted("sha256:" + std::string(64, 'A')))}, row2 + ", member \"sha256\"", "64 lower-case hexadecimal digits"},
        {{"digest_short", in_row2(&Row::sha256, quoted("sha256:" + std::string(63, 'a')))}, row2 + ", member \"sha256\"", "64 lower-case"},
        {{"digest_prefix", in_row2(&Row::sha256, quoted(std::string(64, 'a')))}, row2 + ", member \"sha256\"", "must be \"sha256:\""},
        {{"length_negative", in_row2(&Row::byte_length, "-1")}, row2 + ", member \"byte_length\"", "must be an integer from 1 to 9007199254740992"},
        {{"length_zero", in_row2(&Row::byte_length, "0")}, row2 + ", member \"byte_length\"", "not 0"},
        {{"length_above", in_row2(&Row::byte_length, "9007199254740993")}, row2 + ", member \"byte_length\"", "not 9007199254740993"},
        {{"length_u64", in_row2(&Row::byte_length, "18446744073709551616")}, row2 + ", member \"byte_length\"", "from 1 to"},
        {{"length_fraction", in_row2(&Row::byte_length, "1.0")}, row2 + ", member \"byte_length\"", "in plain digits"},
        {{"length_exponent", in_row2(&Row::byte_length, "1e3")}, row2 + ", member \"byte_length\"", "in plain digits"},
        {{"length_text", in_row2(&Row::byte_length, "\"5\"")}, row2 + ", member \"byte_length\"", "in plain digits"},
        {{"archive_3", in_row2(&Row::archive, "3")}, row2 + ", member \"archive\"", "from 0 to 2, not 3"},
        {{"archive_255", in_row2(&Row::archive, "255")}, row2 + ", member \"archive\"", "not 255"},
        {{"archive_text", in_row2(&Row::archive, "\"1\"")}, row2 + ", member \"archive\"", "in plain digits"},
        {{"archive_true", in_row2(&Row::archive, "true")}, row2 + ", member \"archive\"", "in plain digits"},
        // Entry points.
        {{"entry_for_executable", in_row2(&Row::entry_point, quoted("vesk"))}, row2 + ", member \"entry_point\"", "must be empty: archive 0"},
        {{"entry_missing", [](Table& t) { t.current->rows[1].archive = "1"; }}, row2 + ", member \"entry_point\"", "must name the program"},
    };
    // Entry points of an archive row that the installation could not expose.
    const std::vector<std::pair<std::string, std::string>> entry_points = {
        {R"("/vesk")", "single \"/\""},      {R"("bin/")", "single \"/\""},        {R"("bin//vesk")", "single \"/\""},
        {R"("./vesk")", "\".\" or \"..\""},   {R"("a/../vesk")", "\".\" or \"..\""}, {R"("a\\b")", "a backslash"},
        {R"("C:vesk")", "any of <>:"},      {R"("bin/ve*sk")", "any of <>:"},     {R"("bin\tvesk")", "control character"},
        {R"("bin\u007fvesk")", "control character"}, {R"("bin./vesk")", "ends in a dot"}, {R"("vesk ")", "ends in a dot or a blank"},
        {R"("con.d/vesk")", "device name (CON)"},     {R"("bin/LPT\u00b2")", "device name"}, {R"("Com7/vesk")", "device name (COM7)"},
    };
    std::vector<Refusal> all = cases;
    for (std::size_t i = 0; i < entry_points.size(); ++i) {
        const std::string literal = entry_points[i].first;
        // The archive kind is changed along with the entry point. With the base row's archive 0,
        // any entry point that is not empty is refused for that alone, and the rule on trial would
        // never be reached.
        all.push_back({{"entry_point_" + std::to_string(i),
                        [=](Table& t) {
                            t.current->rows[1].archive = "2";
                            t.current->rows[1].entry_point = literal;
                        }},
                       row2 + ", member \"entry_point\"",
                       entry_points[i].second});
    }

    TempDir dir;
    std::vector<std::string> files;
    for (const Refusal& refusal : all) write_crafted(dir, refusal.table, files);
    // Added after the loop that writes the files, so this path is named but never created. Both
    // vectors grow together here, because the checks below pair them by index.
    all.push_back({{"missing"}, "the table", "there is no such file"});
    files.push_back(dir.join("missing.json"));
    const std::vector<std::string> verdicts = check_tables(files);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].table.name);
        // The colon after the place makes the match exact: a message that goes on to name a member
        // does not pass for a case that expects only the row.
        const std::string prefix = "release table " + files[i] + ": " + all[i].place + ": ";
        EXPECT_EQ(verdicts[i].substr(0, prefix.size()), prefix) << verdicts[i];
        EXPECT_NE(verdicts[i].find(all[i].reason), std::string::npos) << verdicts[i];
    }
}

TEST(ReleaseTableBuild, CompiledTableHoldsEveryAcceptedValueUnchanged) {
    // Bytes that a pasted C++ literal or a configure substitution would have changed,
    // archive rows, and the extremes of each number.
    auto archives = [](std::string third_entry) {
        return [=](Table& t) {
            Release& r = *t.current;
            r.rows[0].archive = "2";
            r.rows[0].entry_point = R"("${version_current};[x]\/v\u00e9 @x@/vesk")";
            r.rows[1].archive = "1";
            r.rows[1].entry_point = R"("@command_current@/bin/vesk")";
            // The largest accepted length, 2^53. Row 5 below takes the smallest, 1.
            r.rows[1].byte_length = "9007199254740992";
            r.rows[2].archive = "1";
            r.rows[2].entry_point = third_entry;
            r.rows[3].archive = "2";
            r.rows[3].entry_point = R"("dist/ve\u0073k.bin\ud83d\ude00")";
            r.rows[4].byte_length = "1";
            r.rows[5].sha256 = quoted("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
            t.previous->rows[1].archive = "2";
            t.previous->rows[1].entry_point = quoted("v/e/s/k");
            t.comment = R"("a \\ \" \n \t \b @command_current@ ${x} \u00e9")";
        };
    };
    // Turns each line feed into a carriage return, line feed, tab and blank. The base table has
    // line feeds only between tokens, so its values stay the same and only the layout is tried.
    auto spacing = [](std::string& text) {
        std::string spaced;
        for (char c : text) spaced += c == '\n' ? std::string("\r\n\t ") : std::string(1, c);
        text = spaced;
    };
    TempDir dir;
    std::vector<std::string> files;
    // The three tables are the plain base, the archive rows, and a changed layout. The last also
    // leaves out the comment, which is optional, and uses a download host with a port.
    for (const Crafted& crafted : std::vector<Crafted>{
             {"base", nullptr, nullptr},
             {"archives", archives(quoted("a-bc")), nullptr},
             {"spacing", [](Table& t) { t = base_table("dl-2.example.test:8443"); t.comment.reset(); }, spacing},
         }) {
        write_crafted(dir, crafted, files);
    }
    // A copy of the program's own table: the check writes its verdict beside each file.
    files.push_back(dir.join("release-table.json"));
    write_file(files.back(), read_file(std::string(VSS_SOURCE_DIR) + "/data/release-table.json"));
    // The same archive rows with a backslash in one entry point are refused.
    std::vector<std::string> checked = files;
    // Goes into `checked` only. `files` is what the probe build compiles, and one refused table in
    // it would stop that configure.
    write_crafted(dir, {"archives_backslash", archives(R"("a\\bc")"), nullptr}, checked);
    const std::string with_backslash = checked.back();
    const std::string backslash_place = "release table " + with_backslash + ": release \"current\", row 3, member \"entry_point\"";

    const std::vector<std::string> verdicts = check_tables(checked);
    // The verdict must be exactly this word, with no line end after it. `checked` starts with the
    // same entries as `files`, so the indexes agree, and the refused table is the last one.
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(verdicts[i], "accepted") << files[i];
    EXPECT_EQ(verdicts.back().substr(0, backslash_place.size()), backslash_place) << verdicts.back();

    const RunResult configured = configure_probe(dir.join("build"), files);
    // Fatal, as are the checks on the build and on each program: the later steps run what the
    // earlier ones produced. CMake's output is added because it holds the actual reason.
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    const RunResult built = run_program({"--build", dir.join("build")}, with_program(VSS_CMAKE_COMMAND, 240));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        // The probe build makes one program per table, numbered by its position in the list given
        // to configure_probe. The order of `files` must therefore not change between configuring
        // and this loop.
        const RunResult printed = run_program({}, with_program(dir.join("build/print_table_" + std::to_string(i))));
        ASSERT_EQ(printed.status, 0) << printed.err;
        EXPECT_EQ(printed.out, expected_print(read_file(files[i])));
    }

    // The configure itself stops at a refused table, with the same message.
    const RunResult refused = configure_probe(dir.join("refused"), {files[0], with_backslash});
    // The accepted table comes first in that list, so the configure has to go past it and still
    // stop at the second.
    EXPECT_NE(refused.status, 0);
    // CMake wraps the message's lines.
    std::string unwrapped;
    for (std::size_t i = 0; i < refused.err.size(); ++i) {
        if (refused.err[i] != '\n') {
            unwrapped += refused.err[i];
            continue;
        }
        // A line end and the indentation after it become one blank, so "row 3,", a line break and
        // "  member" read "row 3, member" again and the place can be found as a whole.
        unwrapped += ' ';
        while (i + 1 < refused.err.size() && refused.err[i + 1] == ' ') ++i;
    }
    // Searched for anywhere in the text, because CMake puts its own heading in front of the
    // message.
    EXPECT_NE(unwrapped.find(backslash_place), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace vss::testing::release_table_build_test
