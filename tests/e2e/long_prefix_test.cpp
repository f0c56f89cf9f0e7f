// A new software prefix whose path comes near the longest path the system takes: installed
// into through descriptors, or, where its stage's own path would be too long, refused
// before the stage is made; no stage is left beside it either way.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"

namespace vss::testing::long_prefix_test {
namespace {

// A directory below `base` whose path is `length` bytes: components of 200 bytes.
std::string deep_directory(const std::string& base, std::size_t length) {
    std::string path = base;
    while (path.size() + 201 < length) path += "/" + std::string(200, 'd');
    path += "/" + std::string(length - path.size() - 1, 'e');
    return path;
}

std::vector<std::string> stages_beside(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(prefix.substr(0, prefix.rfind('/')))) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".quarn-prefix-")) found.push_back(name);
    }
    return found;
}

TEST(LongPrefix, ANewPrefixNearTheLongestPathIsInstalledOrRefusedAndLeavesNoStage) {
    // The parent's length: its stage (".quarn-prefix-" and 64 digits beside the prefix)
    // fits, or passes what the system takes for a path.
    for (const std::size_t length : {4015, 4030}) {
        SCOPED_TRACE(length);
        SoftwareWorld world;
        const std::string parent = deep_directory(world.dir.join("opt"), length);
        make_dirs(parent);
        world.prefix = parent + "/vesk";
        RunResult r = world.apply(world.fresh_plan(), world.with_artifact());
        if (length == 4015) {
            EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
        } else {
            EXPECT_EQ(text_member(answer_of(r), "state"), "refused") << r.out << r.err;
            const std::string detail = text_member(answer_of(r), "detail");
            const std::string stage_path = parent + "/.quarn-prefix-" + core::sha256_digest_text("vesk").substr(7);
            EXPECT_EQ(detail, "cannot make software prefix " + world.prefix + ": its stage " + stage_path +
                                  " would be a path of " + std::to_string(stage_path.size()) +
                                  " bytes, and the system takes at most 4095; choose a prefix whose parent "
                                  "directory has a shorter path");
        }
        EXPECT_EQ(stages_beside(world.prefix), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vss::testing::long_prefix_test
