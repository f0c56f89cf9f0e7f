/*
 * Arranges a prefix directory for each case and compares everything list_prefix_versions reports
 * about it. The expected value holds, in order, the version names, the version exposed by the
 * command, the kept names, a command link that leads outside the prefix, and names that are not
 * UTF-8. The cases follow the choice of the exposed version: the version file in bin is tried
 * first, and where it cannot be used, the place the command resolves to decides. Many cases pin
 * down which names and which links do not count.
 */
#include "core/software/prefix_versions.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::software::prefix_versions_test {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::write_file;

TEST(PrefixVersions, ListsVersionTreesAndTheExposedOne) {
    // Results are compared whole. Members an expected value leaves out take their defaults, so a
    // case also asserts that nothing further was reported.
    struct Case {
        const char* name;
        std::function<void(const std::string& p)> arrange;
        PrefixVersions expected;
    } cases[] = {
        {"missing prefix", [](const std::string&) {}, {}},
        {"metadata, bin and files are no versions",
         [](const std::string& p) {
             // A version needs both a fitting name and a directory: "1.0.60" has the name but is a
             // file, while "lib" and "v1.0.53" are directories with other names.
             make_dirs(p + "/bin");
             make_dirs(p + "/.quarn-software");
             make_dirs(p + "/1.0.49");
             make_dirs(p + "/1.0.52");
             write_file(p + "/1.0.60", "a file");
             make_dirs(p + "/caf\xe9");  // not UTF-8: no version, named as what stops a plan
             // What a prefix shared with other programs holds beside them.
             make_dirs(p + "/lib");
             make_dirs(p + "/share");
             make_dirs(p + "/v1.0.53");
         },
         {{"1.0.49", "1.0.52"}, std::nullopt, {}, std::nullopt, {"caf\xe9"}}},
        {"byte order, and a link to a directory is a version",
         [](const std::string& p) {
             // Names are compared as bytes, not numbers: "1.0.10" comes before "1.0.8" because '1'
             // is less than '8'. The last name in the list is therefore not necessarily the
             // highest version.
             make_dirs(p + "/1.0.9");
             make_dirs(p + "/1.0.10");
             make_dirs(p + "/elsewhere-tree");
             make_symlink(p + "/elsewhere-tree", p + "/1.0.8");
         },
         {{"1.0.10", "1.0.8", "1.0.9"}, std::nullopt, {}}},
        {"the version file, trimmed",
         [](const std::string& p) {
             // The version file decides even though a higher version is present, and the blank
             // before and the newline after the name are dropped.
             make_dirs(p + "/1.0.49");
             make_dirs(p + "/1.0.52");
             write_file(p + "/bin/vesk", "x", 0755);
             write_file(p + "/bin/.vesk.version", " 1.0.49\n");
         },
         {{"1.0.49", "1.0.52"}, "1.0.49", {}}},
        {"a version file naming an absent tree falls back to where the command resolves",
         [](const std::string& p) {
             // The version file names 1.0.50, which has no tree here, so it is passed over. The
             // command's link leads from bin to "1.0.49/vesk", which gives the answer.
             write_file(p + "/1.0.49/vesk", "x", 0755);
             make_dirs(p + "/1.0.52");
             make_symlink("../1.0.49/vesk", p + "/bin/vesk");
             write_file(p + "/bin/.vesk.version", "1.0.50\n");
         },
         {{"1.0.49", "1.0.52"}, "1.0.49", {}}},
        {"a regular command without a version file exposes nothing",
         [](const std::string& p) {
             // A regular file resolves to itself inside bin, which lies in no version tree, and
             // the sole installed version is not assumed.
             make_dirs(p + "/1.0.52");
             write_file(p + "/bin/vesk", "x", 0755);
         },
         {{"1.0.52"}, std::nullopt, {}}},
        {"a version file without the command exposes nothing",
         [](const std::string& p) {
             // The version file describes the command beside it, so without that command its text
             // does not count.
             make_dirs(p + "/1.0.52");
             write_file(p + "/bin/.vesk.version", "1.0.52");
         },
         {{"1.0.52"}, std::nullopt, {}}},
        {"names a repair kept are no versions, and only the command's are listed as kept",
         [](const std::string& p) {
             // Kept names may be files or directories. They are listed in byte order, and the one
             // made for "other" is left out because the question was about "vesk".
             make_dirs(p + "/1.0.52");
             make_dirs(p + "/.kept-vesk-1-2-3-1.0.52");
             write_file(p + "/.kept-vesk-1-2-3-bin-vesk", "mine", 0755);
             write_file(p + "/.kept-vesk-1-2-3-bin", "mine");
             make_dirs(p + "/.kept-other-1-2-3-1.0.52");
         },
         {{"1.0.52"}, std::nullopt, {".kept-vesk-1-2-3-1.0.52", ".kept-vesk-1-2-3-bin", ".kept-vesk-1-2-3-bin-vesk"}}},
        // Only the names of the form the program makes (a token of three groups of digits).
        {"a user's names that only begin like kept ones are not listed as kept",
         [](const std::string& p) {
             make_dirs(p + "/1.0.52");
             // Each name breaks the form in one place: no digits, an empty third group, a letter
             // as a group, an empty first group, nothing after the token, and a trailing dot.
             for (const char* name : {".kept-vesk-notes", ".kept-vesk-1-2-", ".kept-vesk-1-2-x-1.0.52",
                                      ".kept-vesk--2-3-1.0.52", ".kept-vesk-1-2-3-", ".kept-vesk-1-2-3-a."}) {
                 make_dirs(p + "/" + name);
             }
         },
         {{"1.0.52"}, std::nullopt, {}}},
        // A link at the version file, or at bin, is never followed to a version named outside.
        {"a version file that is a link is not read",
         [](const std::string& p) {
             make_dirs(p + "/1.0.49");
             write_file(p + "/1.0.52/vesk", "x", 0755);
             // The command points to 1.0.52 while the linked version file says 1.0.49, so the
             // answer shows which of the two was used.
             make_symlink("../1.0.52/vesk", p + "/bin/vesk");
             write_file(p + "/../outside/version", "1.0.49\n");
             make_symlink(p + "/../outside/version", p + "/bin/.vesk.version");
         },
         {{"1.0.49", "1.0.52"}, "1.0.52", {}}},
        {"a bin that is a link is not read for the version file",
         [](const std::string& p) {
             // These directories are made first because "prefix/.." can be resolved only once the
             // prefix exists. Here both routes fail: bin is a link, so its version file is not
             // read, and the command behind it lies outside the prefix.
             make_dirs(p + "/1.0.49");
             make_dirs(p + "/1.0.52");
             write_file(p + "/../outside/bin/vesk", "x", 0755);
             write_file(p + "/../outside/bin/.vesk.version", "1.0.49");
             make_symlink(p + "/../outside/bin", p + "/bin");
         },
         {{"1.0.49", "1.0.52"}, std::nullopt, {}}},
        {"a version file past 1024 bytes is not read",
         [](const std::string& p) {
             make_dirs(p + "/1.0.49");
             write_file(p + "/bin/vesk", "x", 0755);
             // Six characters and 1019 blanks make 1025 bytes, one too many. Trimmed, the text
             // would name an installed version, so the size alone decides.
             write_file(p + "/bin/.vesk.version", "1.0.49" + std::string(1019, ' '));
         },
         {{"1.0.49"}, std::nullopt, {}}},
        {"a version file of 1024 bytes is read",
         [](const std::string& p) {
             make_dirs(p + "/1.0.49");
             write_file(p + "/bin/vesk", "x", 0755);
             write_file(p + "/bin/.vesk.version", "1.0.49" + std::string(1018, ' '));
         },
         {{"1.0.49"}, "1.0.49", {}}},
        {"a command resolving outside the prefix exposes nothing",
         [](const std::string& p) {
             // The tree outside has the same version name as one inside, and that must not make it
             // the exposed version. The link's text is reported separately, exactly as stored.
             make_dirs(p + "/1.0.52");
             write_file(p + "/../outside/1.0.52/vesk", "x", 0755);
             make_symlink("../../outside/1.0.52/vesk", p + "/bin/vesk");
         },
         {{"1.0.52"}, std::nullopt, {}, PrefixVersions::OutsideLink{"../../outside/1.0.52/vesk", "1.0.52"}}},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        // The prefix is not created here, which the "missing prefix" case relies on. As it lies
        // one level below the temporary directory, the "outside" trees built through ".." stay
        // within that directory.
        const std::string prefix = dir.join("prefix");
        c.arrange(prefix);
        EXPECT_EQ(list_prefix_versions(prefix, "vesk"), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vss::core::software::prefix_versions_test
