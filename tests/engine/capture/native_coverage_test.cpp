#include "engine/capture/native_coverage.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::native_coverage_test {
namespace {

using core::TargetScope;
using Strings = std::vector<std::string>;

// One row per scope: the roots (sorted, unique) and the excluded names in the table's order.
TEST(NativeCoverage, ListsPerScope) {
    const Strings runtime = {"auth.json",
                             "plugins/known_marketplaces.json",
                             "installed-plugins",
                             "sessions",
                             "active_sessions.json",
                             "active_sessions.lock",
                             "logs",
                             "memory-v2",
                             "auth.json.lock",
                             "trusted_folders.toml",
                             "trusted-plugins",
                             "managed_config.toml",
                             "requirements.toml",
                             "managed_config.sig.json",
                             "managed_identity.sig.json",
                             "managed_config_cache.json"};
    Strings project_excluded{".vesk-setup-system"};
    project_excluded.insert(project_excluded.end(), runtime.begin(), runtime.end());
    struct Row {
        const char* name;
        std::optional<TargetScope> scope;
        Strings roots;
        Strings excluded;
    };
    const Row rows[] = {
        {"absent",
         std::nullopt,
         {"AGENT.md", "AGENTS.md", "Agents.md", "agents", "commands", "config.toml", "hooks", "installed-plugins",
          "lsp.json", "pager.toml", "personas", "plugins", "roles", "rules", "sandbox.toml", "skills", "workflows"},
         {".vesk-setup-system", "auth.json", "auth.json.lock", "sessions", "active_sessions.json",
          "active_sessions.lock", "logs", "memory-v2", "trusted_folders.toml", "trusted-plugins", "managed_config.toml",
          "requirements.toml", "managed_config.sig.json", "managed_identity.sig.json", "managed_config_cache.json"}},
        {"project",
         TargetScope::project,
         {"AGENTS.md", "agents", "commands", "config.toml", "hooks", "personas", "plugins", "roles", "rules",
          "sandbox.toml", "skills", "workflows"},
         project_excluded},
        {"user_root", TargetScope::user_root, {"commands", "skills"}, {".vesk-setup-system"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeCoverageLists lists = native_coverage_lists(row.scope);
        EXPECT_EQ(lists.roots, row.roots);
        EXPECT_EQ(lists.excluded, row.excluded);
    }
}

// The harness home keeps its plugin registry with its plugins; the project scope leaves
// every runtime entry out; sessions and credentials stay out of both.
TEST(NativeCoverage, TheSnapshotTakesThePluginRegistryOnlyWithNoScope) {
    testing::TempDir dir;
    testing::write_file(dir.join("plugins/known_marketplaces.json"), "runtime");
    testing::write_file(dir.join("plugins/p/plugin.json"), "{}");
    testing::write_file(dir.join("installed-plugins/x"), "runtime");
    testing::write_file(dir.join("auth.json"), "secret");
    testing::write_file(dir.join("sessions/s"), "session");
    testing::write_file(dir.join("lsp.json"), "{}");
    const auto members_of = [&](std::optional<TargetScope> scope) {
        auto captured = capture_native_coverage(dir.path(), scope);
        EXPECT_TRUE(captured) << captured.error().display();
        Strings members;
        if (!captured) return members;
        EXPECT_EQ(captured->target, dir.path());
        for (const auto& [path, member] : captured->snapshot.entries) members.push_back(path);
        return members;
    };
    EXPECT_EQ(members_of(std::nullopt), (Strings{"installed-plugins", "installed-plugins/x", "lsp.json", "plugins",
                                                 "plugins/known_marketplaces.json", "plugins/p",
                                                 "plugins/p/plugin.json"}));
    EXPECT_EQ(members_of(TargetScope::project), (Strings{"plugins/p", "plugins/p/plugin.json"}));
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
}  // namespace vss::engine::native_coverage_test
