// `cmake --install` of this build tree into a new prefix: the program and nothing else
// (no test, fixture or probe program, no library or header) lands in <prefix>/bin, and
// runs from there.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::install_rule_test {
namespace {

TEST(InstallRule, InstallsTheProgramAloneIntoTheBinOfThePrefix) {
    TempDir dir;
    const std::string prefix = dir.join("prefix");
    RunOptions cmake;
    cmake.program = VSS_CMAKE_COMMAND;
    cmake.unset_env = {"DESTDIR"};
    std::vector<std::string> words = {"--install", VSS_BUILD_DIR, "--prefix", prefix};
    // A tree configured without a build type names no configuration.
    if (const std::string config = VSS_BUILD_CONFIG; !config.empty()) words.insert(words.end(), {"--config", config});
    RunResult installed = [&] {
        UmaskFor usual(022);
        return run_program(words, cmake);
    }();
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(installed.err, "");

    // Each entry's kind and permission bits (a file's bytes are the build's).
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [path, description] : snapshot_tree(prefix)) entries.emplace_back(path, description.substr(0, 9));
    const std::vector<std::pair<std::string, std::string>> expected = {{"bin", "dir 0755"},
                                                                       {"bin/vesk-setup-system", "file 0755"}};
    EXPECT_EQ(entries, expected);

    RunOptions from_prefix;
    from_prefix.program = prefix + "/bin/vesk-setup-system";
    RunResult version = run_program({"--version"}, from_prefix);
    EXPECT_EQ(version.out, "vesk-setup-system 0.0.94\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
}

}  // namespace
}  // namespace vss::testing::install_rule_test
