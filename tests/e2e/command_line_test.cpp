// Both command lines as a caller meets them: every malformed line is one exact error line on
// standard error with status 1 and nothing on standard output; help is exact text.
// (Unknown command words are covered with the dispatcher.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/golden.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::command_line_test {
namespace {

using testing::run_program;

// One command line and the error it must end in. The error leaves out the "vesk-setup-system: "
// prefix and the final newline, which the tests add when they compare. The parameterised suites
// and the status routing test both use it.
struct ErrorCase {
    std::vector<std::string> args;
    std::string error;  // "code: detail"
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase; without it a failing case would be shown as raw bytes. The brackets keep word
// boundaries and empty words visible: {"--prefix", ""} prints as [--prefix][].
void PrintTo(const ErrorCase& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << '[' << a << ']';
}

// Carries no state. It lets the Provider and Maintenance tables below share one test body, so both
// surfaces are held to the same form of error.
class ArgumentError : public ::testing::TestWithParam<ErrorCase> {};

// Standard error is compared whole, so a second line or a missing newline fails as surely as a
// wrong word. For {"status", "--json", "x"} the expected text is "vesk-setup-system:
// provider_unavailable: x is not a flag" and one newline.
TEST_P(ArgumentError, IsOneLineOnStandardError) {
    auto result = run_program(GetParam().args);
    EXPECT_EQ(result.err, "vesk-setup-system: " + GetParam().error + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
}

// The error codes with their separator. They are std::string objects rather than literals so that
// PU + "..." concatenates.
const std::string PU = "provider_unavailable: ";
const std::string UO = "unsupported_operation: ";

// Lines that get past the required-flag check of each command.
std::vector<std::string> plan(std::vector<std::string> extra) {
    // The operation is "install" because an unknown one would be refused before the target scope
    // is looked at, and plan() cases need to reach that check and later ones.
    std::vector<std::string> args = {"plan-operation",          "--target",       "/t", "--json",
                                     "--operation",             "install",        "--provider-release-digest",
                                     "r",                       "--operation-id", "id", "--expires-at",
                                     "2030-01-01T00:00:00.000Z"};
    // The extra words go last, so a repeated flag is the second occurrence: plan({"--operation",
    // "x"}) must fail as given twice, not replace "install".
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}
// The same idea for apply-operation. "p", "d" and "r" are enough because the argument checks only
// need these flags to have values. A bare "--" passed at the end of extra stays the last word of
// the line.
std::vector<std::string> apply(std::vector<std::string> extra) {
    std::vector<std::string> args = {"apply-operation", "--target", "/t", "--json", "--plan", "p",
                                     "--plan-digest",   "d",        "--provider-release-digest", "r"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}
// Only the size varies, so a refusal can be put down to it. The value 18446744073709551616 is
// 2^64, one more than an unsigned 64-bit integer holds, and must be refused rather than wrapped to
// 0.
std::vector<std::string> validate(std::string size) {
    return {"validate-bundle", "--target", "/t", "--json", "--bundle", "b", "--bundle-format", "f",
            "--bundle-digest", "d", "--artifact-digest", "a", "--bundle-size", size};
}

// Lines with two faults pin the order of the checks: words after "--", then reading flags, missing
// flags, values, leftover options, leftover switches, and last the --prepare/--cancel clash. So a
// final "--target" without a value is reported as that, although it is also a repeat, and
// "Install" is reported ahead of the bad scope "global". Among leftovers "--Zeta" precedes
// "--zeta" because 'Z' is the smaller byte, and both precede the switch --prepare typed before
// them. --software-artifact may repeat, so validate-bundle refuses it as foreign, not as given
// twice.
INSTANTIATE_TEST_SUITE_P(
    Provider, ArgumentError,
    ::testing::Values(
        ErrorCase{{"provider-info", "--json"}, PU + "provider-info takes no arguments"},
        ErrorCase{{"provider-info", "--"}, PU + "provider-info takes no arguments"},
        ErrorCase{{"provider-info", "--", "--help"}, PU + "provider-info takes no arguments"},
        ErrorCase{{"recover-operation", "--target", "/t", "--json", "--", "x"},
                  PU + "recover-operation takes no arguments after --; only launch forwards them to the product it starts"},
        // A "--help" after the bare "--" is not help; the forwarding error comes before any flag is read.
        ErrorCase{{"status", "--json", "x", "--", "--help"},
                  PU + "status takes no arguments after --; only launch forwards them to the product it starts"},
        ErrorCase{{"status", "--json", "x"}, PU + "x is not a flag"},
        ErrorCase{{"status", "--json", "-"}, PU + "- is not a flag"},
        ErrorCase{{"status", "--json", "-target", "/t"}, PU + "-target is not a flag"},
        ErrorCase{{"status", "--json", "--json"}, PU + "--json was given twice"},
        ErrorCase{{"status", "--json", "--target", "/t", "--target", "/u"}, PU + "--target was given twice"},
        ErrorCase{{"status", "--json", "--target", "/t", "--target"}, PU + "--target has no value"},
        ErrorCase{{"plan-operation", "--target", "/t", "--json", "--operation"}, PU + "--operation has no value"},
        ErrorCase{{"plan-operation", "--target", "/t", "--operation", "--json"}, PU + "--operation has no value"},
        ErrorCase{{"status", "--json", "--target", "--"}, PU + "--target has no value"},
        ErrorCase{{"status", "--json", "--target", "--Z"}, PU + "--target has no value"},
        ErrorCase{apply({"--software-artifact", "--x"}), PU + "--software-artifact has no value"},
        ErrorCase{{"plan-operation", "--target", "/t", "--json"},
                  PU + "plan-operation is missing --operation, --provider-release-digest, --operation-id, "
                       "--expires-at; run `plan-operation --help` for what it takes"},
        // Required flags are checked before any value is judged.
        ErrorCase{{"plan-operation", "--json", "--operation", "bogus", "--expires-at", "x"},
                  PU + "plan-operation is missing --target, --provider-release-digest, --operation-id; run "
                       "`plan-operation --help` for what it takes"},
        ErrorCase{{"validate-bundle", "--bundle", "b"},
                  PU + "validate-bundle is missing --target, --json, --bundle-format, --bundle-digest, "
                       "--artifact-digest, --bundle-size; run `validate-bundle --help` for what it takes"},
        ErrorCase{{"launch", "--target", "/t", "--json"},
                  PU + "launch is missing --prefix; run `launch --help` for what it takes"},
        ErrorCase{{"apply-operation", "--target", "/t", "--json", "--plan-digest", "d"},
                  PU + "apply-operation is missing --plan, --provider-release-digest; run `apply-operation --help` "
                       "for what it takes"},
        ErrorCase{{"status", "--json"}, PU + "status is missing --target; run `status --help` for what it takes"},
        ErrorCase{plan({"--operation", "x"}), PU + "--operation was given twice"},
        ErrorCase{{"plan-operation", "--target", "/t", "--json", "--operation", "Install", "--provider-release-digest",
                   "r", "--operation-id", "i", "--expires-at", "e", "--target-scope", "global"},
                  UO + "Install is not an operation this protocol defines"},
        ErrorCase{plan({"--target-scope", "USER_ROOT"}),
                  UO + "USER_ROOT is not a target scope this build knows; it knows project, user_root"},
        ErrorCase{{"status", "--json", "--target", "/t", "--target-scope", "global"},
                  UO + "global is not a target scope this build knows; it knows project, user_root"},
        ErrorCase{plan({"--prefix", "relative"}), PU + "--prefix relative is not an absolute path"},
        ErrorCase{plan({"--prefix", ""}), PU + "--prefix  is not an absolute path"},
        ErrorCase{{"launch", "--target", "/t", "--json", "--prefix", "p", "--", "x"},
                  PU + "--prefix p is not an absolute path"},
        ErrorCase{plan({"--bundle", "b", "--bundle-format", "f", "--bundle-digest", "d", "--artifact-digest", "a"}),
                  PU + "a bundle is named by all five of --bundle, --bundle-format, --bundle-digest, "
                       "--artifact-digest and --bundle-size"},
        ErrorCase{apply({"--bundle", "b"}), PU + "a bundle is named by all five of --bundle, --bundle-format, "
                                                 "--bundle-digest, --artifact-digest and --bundle-size"},
        ErrorCase{validate("12x"), PU + "--bundle-size 12x is not a decimal byte count"},
        ErrorCase{validate("+"), PU + "--bundle-size + is not a decimal byte count"},
        ErrorCase{validate("-1"), PU + "--bundle-size -1 is not a decimal byte count"},
        ErrorCase{validate("18446744073709551616"),
                  PU + "--bundle-size 18446744073709551616 is not a decimal byte count"},
        ErrorCase{plan({"--cancel"}), PU + "--cancel is not an argument of this command"},
        ErrorCase{plan({"--plan", "p"}), PU + "--plan is not an argument of this command"},
        ErrorCase{{"status", "--json", "--target", "/t", "--backup", "x"},
                  PU + "--backup is not an argument of this command"},
        // Leftover options by their bytes, before any switch; switches in the order given.
        ErrorCase{{"status", "--prepare", "--json", "--target", "/t", "--zeta", "1", "--Zeta", "2"},
                  PU + "--Zeta is not an argument of this command"},
        ErrorCase{{"status", "--json", "--target", "/t", "--prepare", "--cancel"},
                  PU + "--prepare is not an argument of this command"},
        ErrorCase{{"validate-bundle", "--target", "/t", "--json", "--bundle", "b", "--bundle-format", "f",
                   "--bundle-digest", "d", "--artifact-digest", "a", "--bundle-size", "1", "--software-artifact", "x",
                   "--software-artifact", "y"},
                  PU + "--software-artifact is not an argument of this command"},
        ErrorCase{apply({"--prepare", "--cancel"}), PU + "--prepare and --cancel are mutually exclusive"},
        // The clash is checked last.
        ErrorCase{apply({"--prepare", "--cancel", "--json-lines", "x"}),
                  PU + "--json-lines is not an argument of this command"}));

// None of these lines has --json, which is what sends "status" here. A word starting with "--" is
// not taken as a value, so in "--target --backup x" it is --target that lacks one. An option the
// command does not take is reported before a required one that is missing: "software --to 1"
// complains of --to, not of the absent --prefix. A known option written with "=" is named without
// its value, while an unknown one is quoted whole, as in "--json-ish=x".
INSTANTIATE_TEST_SUITE_P(
    Maintenance, ArgumentError,
    ::testing::Values(
        ErrorCase{{"install", "--target", "/t"}, PU + "install requires a setup name; run `list` to see them"},
        ErrorCase{{"install", "a", "b", "--target", "/t"}, PU + "install takes one setup name"},
        ErrorCase{{"install", "a"}, PU + "install requires --target <absolute-directory>"},
        ErrorCase{{"select"}, PU + "select requires --target <absolute-directory>"},
        ErrorCase{{"status", "--target"}, PU + "--target has no value"},
        ErrorCase{{"status", "--target", "--backup", "x"}, PU + "--target has no value"},
        ErrorCase{{"status", "--target", "--"}, PU + "--target has no value"},
        ErrorCase{{"status", "--target", "/t", "--target", "/u"}, PU + "--target was given twice"},
        ErrorCase{{"hold", "--backup", "a", "--backup", "b"}, PU + "--backup was given twice"},
        ErrorCase{{"software", "--prefix", "/p", "--prefix", "/q"}, PU + "--prefix was given twice"},
        ErrorCase{{"rollback", "--to", "1", "--to", "2"}, PU + "--to was given twice"},
        ErrorCase{{"hold", "--reason", "a", "--reason", "b"}, PU + "--reason was given twice"},
        ErrorCase{{"list", "x"}, PU + "list takes no setup name"},
        ErrorCase{{"diff", "--target", "/t", "--reason", "x"},
                  PU + "--reason is not an option of diff; diff takes --target <dir>"},
        ErrorCase{{"install", "--", "--target", "/t"},
                  PU + "-- is not an option of install; install takes <setup> --target <dir>"},
        ErrorCase{{"backups", "--json-ish", "--target", "/t"},
                  PU + "--json-ish is not an option of backups; backups takes --target <dir>"},
        // Any word that starts with a dash is read as an option, however short.
        ErrorCase{{"remove", "--target", "/t", "-x"}, PU + "-x is not an option of remove; remove takes --target <dir>"},
        ErrorCase{{"status", "-t", "/t"}, PU + "-t is not an option of status; status takes --target <dir>"},
        ErrorCase{{"install", "-", "--target", "/t"},
                  PU + "- is not an option of install; install takes <setup> --target <dir>"},
        // "--name=value" is "--name value", so it counts as the option given.
        ErrorCase{{"status", "--target=/t", "--target", "/u"}, PU + "--target was given twice"},
        ErrorCase{{"hold", "--reason=a", "--reason=b"}, PU + "--reason was given twice"},
        ErrorCase{{"remove", "--target=/t", "--reason=x"},
                  PU + "--reason is not an option of remove; remove takes --target <dir>"},
        ErrorCase{{"status", "--json-ish=x", "--target", "/t"},
                  PU + "--json-ish=x is not an option of status; status takes --target <dir>"},
        ErrorCase{{"adopt", "x"}, PU + "adopt takes no setup name"},
        ErrorCase{{"reinstall", "--target", "/t", "--reason"}, PU + "--reason has no value"},
        // Accepted options are checked in a fixed order, not the order typed.
        ErrorCase{{"list", "--reason", "r", "--to", "1", "--backup", "b"},
                  PU + "--backup is not an option of list; list takes no options"},
        ErrorCase{{"restore", "--target", "/t", "--prefix", "/p"},
                  PU + "--prefix is not an option of restore; restore takes [--backup <ref>] --target <dir>"},
        ErrorCase{{"software", "--to", "1"}, PU + "--to is not an option of software; software takes --prefix <dir>"},
        ErrorCase{{"release", "--reason", "r", "--backup", "b", "--target", "/t"},
                  PU + "--reason is not an option of release; release takes --backup <ref> --target <dir>"},
        ErrorCase{{"software"}, PU + "software requires --prefix <absolute-directory>"},
        ErrorCase{{"rollback", "--target", "/t", "--to", "1"}, PU + "rollback requires --prefix <absolute-directory>"},
        ErrorCase{{"rollback", "x", "--prefix", "/p"}, PU + "rollback takes no setup name"}));

// Most of these lines would be errors without --help: a stray word, an option with no value, the
// --prepare/--cancel clash, words after "--". Help must therefore be looked for before any of
// those checks. The position matters only against the bare dashes: "recover-operation --help -- x"
// is help, whereas "provider-info -- --help" is an error in the Provider table. The status line
// needs --json to reach this surface at all.
TEST(ProviderHelp, IsPrintedExactlyAndWinsOverEverythingBeforeTheBareDashes) {
    const std::vector<std::vector<std::string>> cases = {
        {"provider-info", "--help", "--json"},
        {"validate-bundle", "--help"},
        {"plan-operation", "x", "--operation", "--help", "--target"},
        {"apply-operation", "--prepare", "--cancel", "--help"},
        {"recover-operation", "--help", "--", "x"},
        {"status", "--json", "--help"},
        {"launch", "--help"},
    };
    for (const auto& args : cases) {
        auto result = run_program(args);
        // The command word picks the expected text, so "launch" is compared with help-launch.txt;
        // a new command here needs a golden file of that name.
        EXPECT_EQ(result.out, testing::golden("help-" + args.front() + ".txt")) << args.front();
        EXPECT_EQ(result.err, "") << args.front();
        EXPECT_EQ(result.status, 0) << args.front();
    }
}

// Help on the maintenance surface is the program's usage, wherever the word stands, except
// as the value of an option that takes one.
TEST(MaintenanceHelp, IsTheUsageOnStandardOutput) {
    const std::string usage = testing::golden("usage.txt");
    // An unknown option such as --bogus does not stop help from being found. In the hold line
    // --help follows --reason yet still counts as help, because a word starting with two dashes is
    // not accepted as a value.
    const std::vector<std::vector<std::string>> cases = {
        {"list", "--help"},
        {"status", "-h"},
        {"install", "x", "--target", "/t", "--help"},
        {"remove", "--bogus", "-h"},
        {"hold", "--reason", "--help", "--target", "/t"},
        {"rollback", "--to", "1", "-h"},
    };
    for (const auto& args : cases) {
        auto result = run_program(args);
        EXPECT_EQ(result.out, usage) << args.front();
        EXPECT_EQ(result.err, "") << args.front();
        EXPECT_EQ(result.status, 0) << args.front();
    }
    // The counterpart with one dash: "-h" is taken as the reason, so no usage appears and the run
    // goes on to judge the target. The relative target gives it a definite failure to stop at,
    // which shows that the options were parsed.
    auto as_value = run_program({"hold", "--backup", "b", "--reason", "-h", "--target", "relative"});
    EXPECT_EQ(as_value.out, "");
    EXPECT_EQ(as_value.err, "vesk-setup-system: provider_unavailable: target must be absolute, got relative\n");
    EXPECT_EQ(as_value.status, 1);
}

// Which surface reads "status" is decided by "--json" anywhere on the line; each surface
// words its refusal of a foreign option differently.
TEST(StatusRouting, FollowsJsonAnywhereOnTheLine) {
    // The first two lines differ only in a trailing --json, and the wording of the refusal changes
    // with it. The last two put --json where it might be overlooked, straight after an option that
    // wants a value and after the bare dashes; it still selects the provider surface.
    const std::vector<ErrorCase> cases = {
        {{"status", "--target", "/t", "--backup", "x"},
         PU + "--backup is not an option of status; status takes --target <dir>"},
        {{"status", "--target", "/t", "--backup", "x", "--json"}, PU + "--backup is not an argument of this command"},
        {{"status", "--backup", "--json"}, PU + "--backup has no value"},
        {{"status", "--", "--json"},
         PU + "status takes no arguments after --; only launch forwards them to the product it starts"},
    };
    for (const ErrorCase& c : cases) {
        auto result = run_program(c.args);
        EXPECT_EQ(result.err, "vesk-setup-system: " + c.error + "\n") << c.args.back();
        EXPECT_EQ(result.status, 1);
    }
}

// A line that parses reaches its executor: the provider surface answers with one JSON line
// on standard output (here a refusal, the target being absent); the maintenance surface
// reports its failure on standard error.
TEST(StatusRouting, WellFormedLinesReachTheirExecutor) {
    // Both runs name the same absent target, so --json is the only difference between them.
    const std::string absent = "/nonexistent-vss-target/t";
    // On the provider surface a refusal is an answer, not a failure of the program: it goes to
    // standard output with status 0. Callers have to read "state" rather than the exit status.
    auto provider = run_program({"status", "--target", absent, "--json"});
    EXPECT_EQ(provider.status, 0);
    EXPECT_EQ(provider.err, "");
    EXPECT_TRUE(provider.out.starts_with(R"({"state":"refused","rejected":true,)")) << provider.out;
    EXPECT_TRUE(provider.out.ends_with("}\n")) << provider.out;

    // The same condition on the maintenance surface is a failure with status 1. Only the prefix is
    // compared here; the exact wording for an absent target is checked in the MissingTarget test.
    auto maintenance = run_program({"status", "--target", absent});
    EXPECT_EQ(maintenance.status, 1);
    EXPECT_EQ(maintenance.out, "");
    EXPECT_TRUE(maintenance.err.starts_with("vesk-setup-system: ")) << maintenance.err;
}

// A target that does not exist is named by every command that takes one, with the line
// that makes it by a change (a report, or a hold of a slot, has nothing to look at there);
// nothing is made for it.
TEST(MissingTarget, IsRefusedNamingItAndHowToCreateIt) {
    testing::TempDir dir;
    // Two levels are missing, so the advised command needs -p, and the space in "no such" makes
    // its quotes necessary. The path lies inside the temporary directory so that anything created
    // for it can be seen afterwards.
    const std::string absent = dir.join("no such/target");
    // The flag says whether the error must also advise how to create the target. It is true for
    // the commands that would change the target and false for reports and for hold and release.
    const std::vector<std::pair<std::vector<std::string>, bool>> lines = {
        {{"status"}, false}, {{"diff"}, false}, {{"backups"}, false},
        {{"hold", "--backup", "slot-000000000001"}, false}, {{"release", "--backup", "slot-000000000001"}, false},
        {{"install", "minimal"}, true}, {{"select", "minimal"}, true}, {{"reinstall"}, true},
        {{"restore"}, true}, {{"remove"}, true}, {{"adopt"}, true},
    };
    // Each entry is copied because the table is const and --target is appended to the line.
    // Appending leaves the command word in front, where the failure messages read it.
    for (auto [line, change] : lines) {
        line.insert(line.end(), {"--target", absent});
        auto result = run_program(line);
        const std::string create = "; create it first (mkdir -p '" + absent + "'), then run this again";
        EXPECT_EQ(result.err, "vesk-setup-system: provider_unavailable: target " + absent + " does not exist" +
                                  (change ? create : "") + "\n")
            << line.front();
        EXPECT_EQ(result.out, "") << line.front();
        EXPECT_EQ(result.status, 1) << line.front();
    }
    // Checked once after all the commands, so a directory made by any of them, even one that then
    // failed, shows up here.
    EXPECT_TRUE(testing::snapshot_tree(dir.path()).empty());
}

// The accepting side of the Provider table: odd but valid spellings must get through the argument
// checks to an answer, even though the target does not exist.
TEST(ProviderCommandLine, EveryWellFormedCommandAnswersWithOneJsonLine) {
    const std::string absent = "/nonexistent-vss-target/t";
    // The lines sit close to refused ones. A size of "+10" is accepted where "+" alone is not, and
    // "0" is a valid count. --software-artifact may be given twice to apply-operation, and a bare
    // "--" with nothing after it is harmless. provider-info works without --json. After launch's
    // "--", "--help" belongs to the product being started, so it must not print help.
    const std::vector<std::vector<std::string>> lines = {
        {"provider-info"},
        {"validate-bundle", "--target", absent, "--json", "--bundle", absent + "/b.zip", "--bundle-format",
         "olvo-bundle/2", "--bundle-digest", "d", "--artifact-digest", "a", "--bundle-size", "+10"},
        plan({"--target-scope", "user_root", "--bundle", "b", "--bundle-format", "f", "--bundle-digest", "d",
              "--artifact-digest", "a", "--bundle-size", "0"}),
        apply({"--software-artifact", "a", "--software-artifact", "b", "--prefix", absent, "--cancel", "--"}),
        {"recover-operation", "--target", absent, "--json", "--"},
        {"launch", "--target", absent, "--json", "--prefix", absent, "--", "--help", "-x"},
    };
    for (const auto& line : lines) {
        auto result = run_program(line);
        EXPECT_EQ(result.status, 0) << line.front() << ": " << result.err;
        EXPECT_EQ(result.err, "") << line.front();
        // Only the opening brace and the closing brace with its newline are compared, since the
        // content differs by command. This also tells an answer apart from help text, which exits
        // with status 0 as well.
        EXPECT_TRUE(result.out.starts_with("{") && result.out.ends_with("}\n")) << line.front() << ": " << result.out;
    }
}

}  // namespace
}  // namespace vss::command_line_test
