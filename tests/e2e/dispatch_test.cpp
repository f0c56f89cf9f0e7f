// The program's first road: routing of the first word, the usage and version texts, and
// which channel and exit status each outcome gets.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/usage.hpp"
#include "support/golden.hpp"
#include "support/run_program.hpp"

namespace vss::testing::dispatch_test {
namespace {

// Each row runs the built program and compares both channels and the status exactly. No words at
// all gives the same text as --help, and words after --help or --version are ignored: "--help
// install --bogus" still prints the usage with status 0.
TEST(Dispatch, UsageAndVersion) {
    const std::string usage = golden("usage.txt");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, usage},
        {{"--help"}, usage},
        {{"--help", "install", "--bogus"}, usage},
        {{"--version"}, "vesk-setup-system 0.0.94\n"},
        {{"--version", "extra", "words"}, "vesk-setup-system 0.0.94\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run_program(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Matching is exact and case-sensitive, so LIST and --Version are refused like any unknown word. A
// later --help does not rescue an unknown first word, and an empty first word is still a word: it
// leaves two spaces before "is" instead of bringing up the usage.
TEST(Dispatch, UnknownWordsAreRefusedOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"frobnicate"}, "vesk-setup-system: provider_unavailable: frobnicate is not a provider protocol v3 command\n"},
        {{"frobnicate", "--help"},
         "vesk-setup-system: provider_unavailable: frobnicate is not a provider protocol v3 command\n"},
        {{""}, "vesk-setup-system: provider_unavailable:  is not a provider protocol v3 command\n"},
        {{"--Version"}, "vesk-setup-system: provider_unavailable: --Version is not a provider protocol v3 command\n"},
        {{"LIST"}, "vesk-setup-system: provider_unavailable: LIST is not a provider protocol v3 command\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run_program(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Dispatch, ArgumentThatIsNotUtf8StopsBeforeRouting) {
    // The lone byte 0xe9 opens a multi-byte sequence that never continues. It sits in the second
    // argument, behind a --version that would succeed by itself, so the refusal shows that all
    // arguments are checked first.
    RunResult r = run_program({"--version", "caf\xe9"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vesk-setup-system: argument 2 is not valid UTF-8: caf\\xe9\n");
    EXPECT_EQ(r.status, 1);
}

// A reader that went away must end the program with status 1, not kill it or hang it.
TEST(Dispatch, ClosedStandardOutputEndsWithStatusOne) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody will read
    // The fork comes after the read end is closed, so neither process holds a reader; with one
    // open, the child's write would simply land in the pipe.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], 1);
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 2);
        std::string program = program_path();
        // With no further words the child prints the usage, which gives it something to write to
        // the broken pipe.
        char* argv[] = {program.data(), nullptr};
        ::execv(program.c_str(), argv);
        // Reached only if execv fails; 127 cannot pass for the expected 1, and _exit skips the
        // exit handlers inherited from the test process.
        _exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by SIGPIPE fails here; WEXITSTATUS below is meaningful only after a normal
    // exit.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(Usage, TemplatedLinesFollowTheDescriptor) {
    core::HarnessDescriptor d = core::harness_descriptor();
    d.program_name = "other-tool";
    d.program_version = "9.9";
    d.display_name = "Other";
    d.vendor = "Maker";
    d.documented_home = "~/.other";
    d.home_variable = "OTHER_HOME";
    d.legacy_stamp_file_name = "OLD.json";
    std::string text = cli::usage_text(d);
    // The search is for substrings, so the order of the lines is not checked.
    for (const char* line : {"other-tool 9.9\n", "Configures Other (Maker) in a caller-named target directory.\n",
                             "Documented configuration home: ~/.other (OTHER_HOME)\n",
                             "This build also installs Other itself. Those operations take a\n",
                             "`adopt` takes over a target still carrying OLD.json,\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Catches a product name written into the text instead of taken from the descriptor.
    EXPECT_EQ(text.find("Vesk Build"), std::string::npos);
}

}  // namespace
}  // namespace vss::testing::dispatch_test
