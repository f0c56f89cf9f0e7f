// Texts from outside (a bundle's setup id, names on disk, a legacy stamp's fields, a hold's
// reason) as the terminal reports show them: every control character and byte that is not
// UTF-8 escaped, so that none can retitle or clear the terminal or forge a line; and the
// command lines the reports print for a person, shell-quoted, run back as printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/state/provider_state.hpp"
#include "core/text/shell_word.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::terminal_escape_test {
namespace {

// One kind of text a terminal acts on, and how the reports show it. A JSON file (a
// provider state, a stamp) and an argument carry only UTF-8, so the last kind reaches the
// terminal through names on disk alone.
struct Kind {
    const char* what;
    std::string raw;
    std::string shown;
    bool utf8;
};

const Kind KINDS[] = {
    {"CSI clearing the screen", "\x1b[2J", "\\x1b[2J", true},
    {"OSC retitling, ended by BEL", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", true},
    {"bare BEL", "\x07", "\\x07", true},
    {"a newline forging a line", "\nDrift    none", "\\x0aDrift    none", true},
    {"DEL", "\x7f", "\\x7f", true},
    {"C1 CSI", "\xc2\x9b" "2J", "\\xc2\\x9b2J", true},
    {"a byte that is not UTF-8", "\xff", "\\xff", false},
};

std::string replaced(std::string text, std::string_view marker, std::string_view with) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
        text.replace(at, marker.size(), with);
    }
    return text;
}

// The text as a JSON string's contents.
std::string json_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
            constexpr std::string_view DIGITS = "0123456789abcdef";
            out += "\\u00";
            out += DIGITS[byte >> 4];
            out += DIGITS[byte & 0x0F];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

class TerminalEscape : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(catalog + "/base/setup.json", R"({"schema_version":1,"id":"base","description":"for tests"})");
        write_file(catalog + "/base/home/AGENTS.md", "# base\n");
        write_file(catalog + "/base/home/skills/x/SKILL.md", "x");
    }

    RunResult run(const std::vector<std::string>& args) const {
        RunOptions options;
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = catalog;
        return run_program(args, options);
    }

    // The printed command line run by a shell, as a person pasting it would.
    RunResult run_printed(const std::string& line) const {
        RunOptions options;
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = catalog;
        options.program = "/bin/sh";
        return run_program({"-c", core::shell_word(program_path()) + " " + line}, options);
    }

    TempDir dir;
    std::string catalog = dir.join("catalog");
};

// Each kind in each source, against the same reports of plain texts: the setup id recorded
// from a bundle (status, diff, backups' slot line and reinstall's refusal), a name on disk
// (diff's added line) and a hold's reason (hold, backups). '@' marks where a name on disk
// shows, '%' where a recorded id or an argument does.
TEST_F(TerminalEscape, EveryReportShowsTextsFromOutsideEscaped) {
    const std::string target = dir.join("target");
    make_dirs(target);
    ASSERT_EQ(run({"install", "base", "--target", target}).status, 0);
    write_file(target + "/AGENTS.md", "edited");
    ASSERT_EQ(run({"install", "base", "--target", target}).status, 0);  // a slot whose record names the setup
    auto load = core::read_provider_state(target, "QUARN-VESK-PROVIDER.json");
    ASSERT_TRUE(load && load->is_present());
    const core::ProviderState installed = load->state();
    const std::string slot_record = target + "/.vesk-setup-system/backups/slot-000000000002/slot.json";
    const std::string record_text = read_file(slot_record);
    ASSERT_NE(record_text.find(R"("base")"), std::string::npos) << record_text;

    const auto reports = [&](const std::string& name_text, const std::string& id_text) {
        core::ProviderState state = installed;
        state.setup_stable_id = "id-" + id_text;
        EXPECT_TRUE(core::write_provider_state(target, state));
        write_file(slot_record, replaced(record_text, R"("base")", "\"id-" + json_text(id_text) + "\""));
        const std::string added = target + "/skills/x/n-" + name_text + ".md";
        write_file(added, "added");
        run({"release", "--backup", "slot-000000000002", "--target", target});
        std::string out;
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"hold", "--backup", "slot-000000000002", "--reason", "why-" + id_text, "--target", target},
                 {"status", "--target", target},
                 {"backups", "--target", target},
                 {"diff", "--target", target},
                 {"reinstall", "--target", target}}) {
            RunResult r = run(args);
            out += "$ " + args[0] + " (" + std::to_string(r.status) + ")\n" + r.out + r.err;
        }
        std::filesystem::remove(added);
        return out;
    };
    const std::string plain = reports("@", "%");
    ASSERT_NE(plain.find("Setup    id-%\n"), std::string::npos) << plain;
    ASSERT_NE(plain.find("  added    skills/x/n-@.md\n"), std::string::npos) << plain;
    ASSERT_NE(plain.find("(held: why-%)"), std::string::npos) << plain;
    ASSERT_NE(plain.find("setup id-%\n"), std::string::npos) << plain;
    ASSERT_NE(plain.find("id-% is not a setup"), std::string::npos) << plain;
    for (const Kind& kind : KINDS) {
        // A name on disk that is not UTF-8 reaches the reports in the measurement's own
        // replacement form; an argument shows such a byte escaped (below).
        if (!kind.utf8) continue;
        EXPECT_EQ(reports(kind.raw, kind.raw), replaced(replaced(plain, "@", kind.shown), "%", kind.shown)) << kind.what;
    }
}

// An argument holding the kind, named by a refusal on standard error; one that is not
// UTF-8 is refused before anything reads it, the byte shown escaped.
TEST_F(TerminalEscape, ErrorLinesShowTheTextsTheyNameEscaped) {
    for (const Kind& kind : KINDS) {
        RunResult r = run({"status", "--target", dir.join("gone") + "/t" + kind.raw});
        EXPECT_EQ(r.status, 1) << kind.what;
        EXPECT_EQ(r.out, "") << kind.what;
        const std::string shown = dir.join("gone") + "/t" + kind.shown;
        if (kind.utf8) {
            EXPECT_TRUE(r.err.starts_with("vesk-setup-system: ")) << r.err;
            EXPECT_NE(r.err.find(shown), std::string::npos) << kind.what << ": " << r.err;
            EXPECT_EQ(r.err.find(kind.raw), std::string::npos) << kind.what << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << kind.what << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "vesk-setup-system: argument 3 is not valid UTF-8: " + shown + "\n");
        }
    }
}

// A legacy stamp's product name, build, target and claimed path, each holding the kind.
TEST_F(TerminalEscape, AdoptShowsAStampsFieldsEscaped) {
    for (const Kind& kind : KINDS) {
        if (!kind.utf8) continue;  // a stamp is JSON: it carries only UTF-8
        TempDir at;
        const std::string target = at.path();
        write_file(target + "/AGENTS.md", "# kept\n");
        const std::string j = json_text(kind.raw);
        write_file(target + "/QUARN-VESK-BUILD-SETUP.json",
                   R"({"schema_version":1,"product_name":"old-)" + j + R"(","build_version":"7)" + j +
                       R"(","setup_id":"baseline","canonical_target":"/elsewhere)" + j +
                       R"(","managed_files":{"skills/n-)" + j + R"(/SKILL.md":")" + std::string(64, '0') + R"("}})");
        RunResult r = run({"adopt", "--target", target});
        EXPECT_EQ(r.err, "") << kind.what;
        EXPECT_EQ(r.out.substr(0, r.out.find("\n\n")),
                  "This stamp was written for /elsewhere" + kind.shown + ", and is being adopted at " + target +
                      ".\n  every path it claims is checked against this target, not that one\n"
                      "old-" + kind.shown + " wrote QUARN-VESK-BUILD-SETUP.json for setup \"baseline\", build 7" +
                      kind.shown + ".\n  missing  skills/n-" + kind.shown +
                      "/SKILL.md\n  1 of 1 are not what the stamp recorded; they are adopted as they are, and"
                      "              the backup below holds them")
            << kind.what;
    }
}

// The software listing of a prefix whose path holds the kind.
TEST_F(TerminalEscape, SoftwareListingShowsItsPrefixEscaped) {
    for (const Kind& kind : KINDS) {
        if (!kind.utf8) continue;  // an argument is UTF-8 (the refusal of one that is not is above)
        const std::string prefix = dir.join("p" + kind.raw);
        make_dirs(prefix);
        RunResult r = run({"software", "--prefix", prefix});
        EXPECT_EQ(r.out, "No version of vesk is installed under " + dir.join("p" + kind.shown) + ".\n") << kind.what;
        EXPECT_EQ(r.status, 0) << kind.what << ": " << r.err;
    }
}

// A target whose path holds a space and quotes: each command line printed for the person
// to run is one a shell runs as the same command.
TEST_F(TerminalEscape, PrintedCommandLinesRunBackThroughAShell) {
    const std::string target = dir.join("it's a \"target\" dir");
    write_file(target + "/AGENTS.md", "mine\n");
    const auto line_after = [](const std::string& out, const std::string& lead) {
        const std::size_t at = out.find(lead);
        if (at == std::string::npos) return std::string();
        const std::size_t from = at + lead.size();
        return out.substr(from, out.find('\n', from) - from);
    };

    RunResult installed = run({"install", "base", "--target", target});
    ASSERT_EQ(installed.status, 0) << installed.err;
    const std::string get_back = line_after(installed.out, "get them back with:  ");
    ASSERT_FALSE(get_back.empty()) << installed.out;
    EXPECT_EQ(get_back, "restore --backup slot-000000000001 --target " + core::shell_word(target));
    RunResult restored = run_printed(get_back);
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(read_file(target + "/AGENTS.md"), "mine\n");

    RunResult held = run({"hold", "--backup", "slot-000000000001", "--target", target});
    const std::string release = line_after(held.out, "release it with:  ");
    ASSERT_FALSE(release.empty()) << held.out << held.err;
    EXPECT_EQ(run_printed(release).out, "slot-000000000001 is released and will be reclaimed like any other slot.\n");

    ASSERT_EQ(run({"install", "base", "--target", target}).status, 0);
    RunResult removed = run({"remove", "--target", target});
    const std::string restore = line_after(removed.out, "restore it with:  ");
    ASSERT_FALSE(restore.empty()) << removed.out << removed.err;
    RunResult laid_back = run_printed(restore);
    EXPECT_EQ(laid_back.status, 0) << laid_back.err;
    EXPECT_EQ(read_file(target + "/AGENTS.md"), "# base\n");
}

}  // namespace
}  // namespace vss::testing::terminal_escape_test
