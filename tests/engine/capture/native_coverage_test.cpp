#include "engine/capture/native_coverage.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine {
namespace {

using core::TargetScope;
using Strings = std::vector<std::string>;

TEST(NativeCoverage, ListsPerScope) {
    NativeCoverageLists home = native_coverage_lists(std::nullopt);
    // installed-plugins is a runtime name: it is excluded rather than captured.
    EXPECT_EQ(home.roots, (Strings{"AGENT.md", "AGENTS.md", "Agents.md", "agents", "commands", "config.toml", "hooks",
                                   "lsp.json", "pager.toml", "personas", "plugins", "roles", "rules", "sandbox.toml",
                                   "skills", "workflows"}));
    EXPECT_EQ(home.excluded,
              (Strings{".vesk-setup-system", "auth.json", "auth.json.lock", "sessions", "active_sessions.json",
                       "active_sessions.lock", "logs", "memory-v2", "trusted_folders.toml", "trusted-plugins",
                       "managed_config.toml", "requirements.toml", "managed_config.sig.json", "managed_identity.sig.json",
                       "managed_config_cache.json", "plugins/known_marketplaces.json", "installed-plugins"}));

    NativeCoverageLists project = native_coverage_lists(TargetScope::project);
    EXPECT_EQ(project.roots, (Strings{"AGENTS.md", "agents", "commands", "config.toml", "hooks", "personas", "plugins",
                                      "roles", "rules", "sandbox.toml", "skills", "workflows"}));
    ASSERT_EQ(project.excluded.size(), 17u);
    EXPECT_EQ(project.excluded[0], ".vesk-setup-system");
    EXPECT_EQ(project.excluded[2], "plugins/known_marketplaces.json");

    NativeCoverageLists user = native_coverage_lists(TargetScope::user_root);
    EXPECT_EQ(user.roots, (Strings{"commands", "skills"}));
    EXPECT_EQ(user.excluded, (Strings{".vesk-setup-system"}));
}

TEST(NativeCoverage, TheSnapshotLeavesRuntimeEntriesOut) {
    testing::TempDir dir;
    testing::write_file(dir.join("plugins/known_marketplaces.json"), "runtime");
    testing::write_file(dir.join("plugins/p/plugin.json"), "{}");
    testing::write_file(dir.join("installed-plugins/x"), "runtime");
    testing::write_file(dir.join("auth.json"), "secret");
    testing::write_file(dir.join("lsp.json"), "{}");
    auto captured = capture_native_coverage(dir.path(), std::nullopt);
    ASSERT_TRUE(captured) << captured.error().display();
    EXPECT_EQ(captured->target, dir.path());
    Strings members;
    for (const auto& [path, member] : captured->snapshot.entries) members.push_back(path);
    EXPECT_EQ(members, (Strings{"lsp.json", "plugins/p", "plugins/p/plugin.json"}));
}

TEST(NativeCoverage, TheSurfaceWalk) {
    testing::TempDir dir;
    testing::write_file(dir.join("AGENTS.md"), "a");
    testing::write_file(dir.join("skills/a/SKILL.md"), "s");
    testing::write_file(dir.join("skills/.config.toml.staging"), "skipped");
    testing::write_file(dir.join("skills/.a.staging"), "skipped");
    testing::write_file(dir.join("skills/..staging"), "listed");
    testing::write_file(dir.join("skills/.staging"), "listed");
    testing::write_file(dir.join("skills/bad\xff"), "listed with a replacement character");
    testing::make_symlink("/nowhere", dir.join("hooks/link"));
    testing::write_file(dir.join("notes.txt"), "not a root");
    auto walked = walk_native_surface(dir.path(), std::nullopt);
    ASSERT_TRUE(walked) << walked.error().display();
    EXPECT_EQ(*walked, (Strings{"AGENTS.md", "hooks/link", "skills/..staging", "skills/.staging", "skills/a/SKILL.md",
                                "skills/bad\xef\xbf\xbd"}));
    auto user = walk_native_surface(dir.path(), TargetScope::user_root);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->size(), 4u);
}

}  // namespace
}  // namespace vss::engine
