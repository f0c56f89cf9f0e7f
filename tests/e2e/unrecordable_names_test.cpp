// Names that are not UTF-8, which no record, journal or answer of the program can hold: an
// entry in a software prefix or its bin/, a target whose real path is one, an entry under
// a directory a setup owns. Each is refused naming the path (its bytes shown escaped), the
// reason and the way out, before anything is made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::unrecordable_names_test {
namespace {

using Tree = std::map<std::string, std::string>;

// A name holding a byte that starts no UTF-8 sequence, and how a message shows it.
const std::string BAD = "caf\xE9";
const std::string BAD_SHOWN = "caf\\xe9";
const std::string WHY = " has a name that is not UTF-8, which this program cannot record; rename it or move it "
                        "elsewhere, then run this again";

// Software plans over a prefix holding such an entry: refused naming it, and the listing
// names it with the same words; once it is renamed, the same plan is made and the listing
// names it no more.
TEST(UnrecordableNames, AnEntryInAPrefixOrItsBinIsNamedWithTheWayOut) {
    for (const std::string place : {"", "bin/"}) {
        SCOPED_TRACE("in " + (place.empty() ? std::string("the prefix") : place));
        SoftwareWorld world;
        make_dirs(world.prefix + "/bin");
        write_file(world.prefix + "/" + place + BAD, "mine\n");
        RunResult r = run_program(with_options(plan_words(world.target, "software_install"), {"--prefix", world.prefix}),
                                  world.options);
        const core::json::Value answer = answer_of(r);
        EXPECT_EQ(text_member(answer, "state"), "refused") << r.out;
        EXPECT_EQ(text_member(answer, "detail"), world.prefix + "/" + place + BAD_SHOWN + WHY) << r.out;
        const std::string none = "No version of vesk is installed under " + world.prefix + ".\n";
        RunResult listed = run_program({"software", "--prefix", world.prefix}, world.options);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, none + "\n  " + world.prefix + "/" + place + BAD_SHOWN + WHY + "\n");

        ASSERT_EQ(::rename((world.prefix + "/" + place + BAD).c_str(), (world.prefix + "/" + place + "cafe").c_str()), 0);
        RunResult planned =
            run_program(with_options(plan_words(world.target, "software_install"), {"--prefix", world.prefix}),
                        world.options);
        EXPECT_EQ(text_member(answer_of(planned), "state"), "planned") << planned.out;
        EXPECT_EQ(run_program({"software", "--prefix", world.prefix}, world.options).out, none);
    }
}

// A target reached through a link whose real path is not UTF-8: planning, the terminal's
// install and its reports refuse it naming the path (never a path of U+FFFD, which does not
// exist), and nothing is made in it.
TEST(UnrecordableNames, ATargetWhosePathIsNotUtf8IsRefusedBeforeAnythingIsMade) {
    TempDir dir;
    const std::string real = dir.join(BAD);
    make_dirs(real);
    const std::string link = dir.join("target");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    const std::string catalog = dir.join("catalog");
    write_file(catalog + "/base/setup.json", R"({"schema_version":1,"id":"base","description":"for tests"})");
    write_file(catalog + "/base/home/skills/x/SKILL.md", "x");
    const std::string refusal = "target " + dir.join(BAD_SHOWN) +
                                " is not UTF-8, and this program cannot record such a name; rename the directories on "
                                "its path so that it is UTF-8, then run this again";

    RunResult planned = run_quiet(plan_words(link + "/", "backup"));
    EXPECT_EQ(text_member(answer_of(planned), "detail"), refusal) << planned.out;
    RunOptions options;
    options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = catalog;
    for (std::vector<std::string> words :
         std::vector<std::vector<std::string>>{{"install", "base"}, {"status"}, {"diff"}}) {
        SCOPED_TRACE(words.front());
        words.insert(words.end(), {"--target", link + "/"});
        RunResult r = run_program(words, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vesk-setup-system: provider_unavailable: " + refusal + "\n");
    }
    EXPECT_EQ(snapshot_tree(real), Tree{}) << "nothing is made in the target";
}

// The user's entry under a directory a setup owns: the install that would capture it is
// refused naming it, the target untouched.
TEST(UnrecordableNames, AnEntryUnderAnOwnedDirectoryIsNamedAndLeftInPlace) {
    TempDir dir;
    const std::string target = dir.join("t");
    const std::string catalog = dir.join("catalog");
    write_file(catalog + "/base/setup.json", R"({"schema_version":1,"id":"base","description":"for tests"})");
    write_file(catalog + "/base/home/skills/x/SKILL.md", "x");
    write_file(target + "/skills/x/" + BAD, "mine\n");
    const Tree before = snapshot_tree(target);
    RunOptions options;
    options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = catalog;
    RunResult installed = run_program({"install", "base", "--target", target}, options);
    EXPECT_EQ(installed.status, 1);
    EXPECT_NE(installed.err.find(target + "/skills/x/" + BAD_SHOWN + WHY), std::string::npos) << installed.err;
    Tree after = snapshot_tree(target);
    std::erase_if(after, [](const auto& e) { return e.first.starts_with(".vesk-setup-system"); });
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vss::testing::unrecordable_names_test
