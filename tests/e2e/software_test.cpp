// `software --prefix` as a person runs it: the versions a prefix's records say are installed
// and the one its exposed command runs, the directories at a version's name that no record
// describes (the user's) with the way out, and what a repair kept; a relative prefix is
// refused before anything is read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/software_prefix.hpp"
#include "support/files.hpp"
#include "support/scratch_accounts.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::software_test {
namespace {

TEST(Software, ReportsThePrefixAsFound) {
    struct Case {
        const char* name;
        std::function<void(const std::string& prefix)> arrange;
        std::string expected;  // "{p}" stands for the prefix
    } cases[] = {
        {"missing prefix", [](const std::string&) {}, "No version of vesk is installed under {p}.\n"},
        {"only metadata and bin",
         [](const std::string& p) {
             make_dirs(p + "/bin");
             make_dirs(p + "/.quarn-software");
         },
         "No version of vesk is installed under {p}.\n"},
        {"two versions, one exposed",
         [](const std::string& p) {
             make_dirs(p + "/1.0.49");
             make_dirs(p + "/1.0.52");
             record_version(p, "1.0.49");
             record_version(p, "1.0.52");
             write_file(p + "/notes.txt", "a regular file is no version");
             write_file(p + "/bin/vesk", "#!/bin/sh\n", 0755);
             write_file(p + "/bin/.vesk.version", "1.0.52\n");
         },
         "vesk under {p}:\n\n"
         "    1.0.49\n"
         "  * 1.0.52\n\n"
         "  {p}/bin/vesk runs 1.0.52\n\n"
         "  Change it with:  rollback --to <version> --prefix {p}\n"},
        {"exposed through a link into a version tree",
         [](const std::string& p) {
             write_file(p + "/1.0.49/vesk", "#!/bin/sh\n", 0755);
             make_dirs(p + "/1.0.52");
             make_symlink("../1.0.49/vesk", p + "/bin/vesk");
             record_version(p, "1.0.49");
             record_version(p, "1.0.52");
         },
         "vesk under {p}:\n\n"
         "  * 1.0.49\n"
         "    1.0.52\n\n"
         "  {p}/bin/vesk runs 1.0.49\n\n"
         "  Change it with:  rollback --to <version> --prefix {p}\n"},
        // Each name a repair kept for the command, on a line of its own after the rest.
        {"kept paths beside an exposed version",
         [](const std::string& p) {
             write_file(p + "/1.0.52/vesk", "#!/bin/sh\n", 0755);
             make_symlink(p + "/1.0.52/vesk", p + "/bin/vesk");
             write_file(p + "/bin/.vesk.version", "1.0.52");
             record_version(p, "1.0.52");
             write_file(p + "/.kept-vesk-1-2-3-bin-vesk", "#!/bin/sh\n", 0755);
             make_dirs(p + "/.kept-vesk-1-2-3-1.0.52");
             make_dirs(p + "/.kept-other-1-2-3-1.0.52");
         },
         "vesk under {p}:\n\n"
         "  * 1.0.52\n\n"
         "  {p}/bin/vesk runs 1.0.52\n\n"
         "  Kept, as it differed from what was installed: {p}/.kept-vesk-1-2-3-1.0.52\n"
         "  Kept, as it differed from what was installed: {p}/.kept-vesk-1-2-3-bin-vesk\n"},
        {"kept paths and no version",
         [](const std::string& p) { make_dirs(p + "/.kept-vesk-1-2-3-1.0.52"); },
         "No version of vesk is installed under {p}.\n\n"
         "  Kept, as it differed from what was installed: {p}/.kept-vesk-1-2-3-1.0.52\n"},
        {"one version, nothing exposed",
         [](const std::string& p) {
             make_dirs(p + "/1.0.52");
             record_version(p, "1.0.52");
         },
         "vesk under {p}:\n\n"
         "    1.0.52\n\n"
         "  Nothing is exposed: {p}/bin/vesk names no installed version.\n"},
        // A directory at a version's name that no record describes is the user's: no version,
        // named with the way out (installing that version takes it only with its download's
        // bytes), and no rollback is offered to it; bin/vesk leading into it exposes nothing.
        {"a directory of the user's named like a pinned version beside an installed one",
         [](const std::string& p) {
             write_file(p + "/1.0.52/vesk", "#!/bin/sh\n", 0755);
             make_symlink(p + "/1.0.52/vesk", p + "/bin/vesk");
             write_file(p + "/bin/.vesk.version", "1.0.52");
             record_version(p, "1.0.52");
             write_file(p + "/1.0.49/notes.txt", "mine\n");
             make_dirs(p + "/2.0");
         },
         "vesk under {p}:\n\n"
         "  * 1.0.52\n\n"
         "  {p}/bin/vesk runs 1.0.52\n\n"
         "  {p}/1.0.49 is not a version this provider installed: no record of the prefix describes it; move it "
         "away, or, where it holds exactly the download of 1.0.49, software_install of 1.0.49 takes it as "
         "installed\n"
         "  {p}/2.0 is not a version this provider installed: no record of the prefix describes it; move it away\n"},
        {"only a directory of the user's, exposed",
         [](const std::string& p) {
             write_file(p + "/1.0.52/vesk", "#!/bin/sh\n", 0755);
             make_symlink(p + "/1.0.52/vesk", p + "/bin/vesk");
             write_file(p + "/bin/.vesk.version", "1.0.52");
         },
         "No version of vesk is installed under {p}.\n\n"
         "  {p}/1.0.52 is not a version this provider installed: no record of the prefix describes it; move it "
         "away, or, where it holds exactly the download of 1.0.52, software_install of 1.0.52 takes it as "
         "installed\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string prefix = dir.join("prefix");
        c.arrange(prefix);
        RunResult r = run_program({"software", "--prefix", prefix});
        std::string expected = c.expected;
        for (std::size_t at; (at = expected.find("{p}")) != std::string::npos;) expected.replace(at, 3, prefix);
        EXPECT_EQ(r.out, expected) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

// Where the records cannot be read, the listing still answers: the directories at a
// version's name, with the reason it could not tell them apart. Another account meets the
// owner's 0600 store; a writer's hold on the store is met by anyone, and is an operation
// changing the prefix right now.
TEST(Software, ListsTheDirectoriesWhereTheRecordsCannotBeRead) {
    struct Case {
        const char* name;
        std::optional<std::pair<unsigned, unsigned>> as_user;
        bool held;
        std::string why;
    };
    std::vector<Case> cases = {{"the store held by a writer", std::nullopt, true,
                                "An operation is changing this prefix right now, so every directory at a version's "
                                "name is listed, whether this provider installed it or not; run this again when it "
                                "ends.\n"}};
    if (const auto account = other_account()) {
        cases.push_back({"another account's store", account, false,
                         "The records in {p}/.quarn-software could not be read (cannot open "
                         "{p}/.quarn-software/records.lock: Permission denied (os error 13)), so every directory at a "
                         "version's name is listed, whether this provider installed it or not.\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::string prefix = dir.join("prefix");
        one_version_exposed(prefix);
        make_dirs(prefix + "/1.0.52");
        core::sys::UniqueFd lock;
        if (c.held) {
            auto opened = core::sys::open(prefix + "/.quarn-software/records.lock", O_RDONLY);
            ASSERT_TRUE(opened);
            lock = std::move(*opened);
            ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
        }
        RunOptions options;
        options.as_user = c.as_user;
        const RunResult r = run_program({"software", "--prefix", prefix}, options);
        std::string why = c.why;
        for (std::size_t at; (at = why.find("{p}")) != std::string::npos;) why.replace(at, 3, prefix);
        EXPECT_EQ(r.out, "vesk under " + prefix + ":\n\n  * 1.0.49\n    1.0.52\n\n  " + prefix +
                             "/bin/vesk runs 1.0.49\n\n  " + why);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Software, RelativePrefixIsRefusedBeforeAnythingIsRead) {
    TempDir dir;
    make_dirs(dir.join("p/1.0.52"));
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    for (const char* command : {"software", "rollback"}) {
        RunResult r = run_program({command, "--prefix", "p"}, in_dir);
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, "vesk-setup-system: provider_unavailable: --prefix p is not an absolute path\n") << command;
        EXPECT_EQ(r.status, 1) << command;
    }
}

// A --prefix that is a file is named so by both commands; a rollback to a version under
// a prefix that is not there is refused as nothing to roll back, the listing of one says it
// holds nothing.
TEST(Software, APrefixThatIsNoDirectoryIsNamed) {
    TempDir dir;
    const std::string file = dir.join("a-file");
    const std::string missing = dir.join("missing");
    write_file(file, "x");
    struct Case {
        std::vector<std::string> words;
        std::string out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{"software", "--prefix", file}, "", "vesk-setup-system: provider_unavailable: --prefix " + file +
                                                 " is not a directory\n", 1},
        {{"rollback", "--to", "1.0.52", "--prefix", file}, "",
         "vesk-setup-system: provider_unavailable: --prefix " + file + " is not a directory\n", 1},
        {{"rollback", "--to", "1.0.52", "--prefix", missing}, "",
         "vesk-setup-system: provider_unavailable: --prefix " + missing +
             " does not exist; it holds no installed version of vesk\n",
         1},
        {{"software", "--prefix", missing}, "No version of vesk is installed under " + missing + ".\n", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front() + " " + c.words.back());
        RunResult r = run_program(c.words);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_FALSE(exists(missing));
}

}  // namespace
}  // namespace vss::testing::software_test
