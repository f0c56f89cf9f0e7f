#include "engine/capture/capture_paths.hpp"

#include <gtest/gtest.h>

#include "core/state/provider_state.hpp"
#include "engine/capture/capture_steps.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine {
namespace {

using core::TargetScope;
using protocol::OperationKind;
using testing::write_file;
using Strings = std::vector<std::string>;

class CapturePaths : public ::testing::Test {
protected:
    std::string target() const { return dir.join("target"); }
    void SetUp() override {
        testing::make_dirs(target());
        write_file(target() + "/AGENTS.md", "agents");
        write_file(target() + "/skills/a/SKILL.md", "a");
        write_file(target() + "/settings.json", "{}");
    }
    void record_state(std::uint32_t schema = core::PROVIDER_STATE_SCHEMA) {
        core::ProviderState state;
        state.state_schema = schema;
        state.setup_stable_id = "baseline";
        state.written_paths = {"skills/a/SKILL.md"};
        ASSERT_TRUE(core::write_provider_state(target(), state));
    }
    Strings capture(ApplyAction action, const Strings& owned, CaptureActionData data = {},
                    std::optional<TargetScope> scope = std::nullopt) {
        auto paths = list_capture_paths(target(), scope, owned, action, data);
        EXPECT_TRUE(paths) << paths.error().display();
        return paths ? *paths : Strings{};
    }
    testing::TempDir dir;
};

// Each action captures what it may overwrite or delete, not only what was recorded.
TEST_F(CapturePaths, EachActionCapturesWhatItWillTouch) {
    const Strings owned = {"skills/a/SKILL.md"};
    const Strings all_managed = {"AGENTS.md", "config.toml", "sandbox.toml", "skills",   "agents",   "plugins",
                                 "hooks",     "workflows",   "rules",        "commands", "personas", "roles"};
    EXPECT_EQ(capture(ApplyAction::reset, owned, {}, TargetScope::user_root), all_managed);
    EXPECT_EQ(capture(ApplyAction::patch_instruction_region, owned), (Strings{"skills/a/SKILL.md", "AGENTS.md"}));
    EXPECT_EQ(capture(ApplyAction::detach_instruction_region, {}), (Strings{"AGENTS.md"}));
    EXPECT_EQ(capture(ApplyAction::remove_keeping_final_bytes, owned, {{"settings.json", "new.json", "AGENTS.md"}, {}}),
              (Strings{"AGENTS.md", "settings.json", "skills/a/SKILL.md"}));
    EXPECT_EQ(capture(ApplyAction::install_or_replace, {}, {{"settings.json", "new.json"}, {}}), (Strings{"settings.json"}));

    const std::string tree = dir.join("tree");
    write_file(tree + "/AGENTS.md", "x");
    write_file(tree + "/hooks/h.sh", "x");
    write_file(tree + "/bad\xff", "x");
    write_file(target() + "/bad\xff", "x");
    EXPECT_EQ(capture(ApplyAction::restore, owned, {{}, tree}), (Strings{"AGENTS.md", "skills/a/SKILL.md"}));
    EXPECT_EQ(capture(ApplyAction::tree_copy, owned, {{}, dir.join("no-tree")}), owned);
    EXPECT_EQ(capture(ApplyAction::remove_leaving_no_bytes, owned), owned);
    EXPECT_EQ(capture(ApplyAction::adopt, owned), owned);
}

TEST_F(CapturePaths, ABackupWithNothingRecordedTakesTheSurfaceOnlyWithoutAState) {
    EXPECT_EQ(capture(ApplyAction::backup, {}), (Strings{"AGENTS.md", "skills/a/SKILL.md"}));
    auto owned = list_owned_paths(target(), std::nullopt, {}, OperationKind::backup);
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, (Strings{"AGENTS.md", "skills/a/SKILL.md"}));
    auto install = list_owned_paths(target(), std::nullopt, {}, OperationKind::install);
    ASSERT_TRUE(install);
    EXPECT_TRUE(install->empty());

    record_state(3);
    EXPECT_EQ(capture(ApplyAction::backup, {}), Strings{});
    record_state();
    EXPECT_EQ(capture(ApplyAction::backup, {}), Strings{});
    EXPECT_EQ(capture(ApplyAction::backup, {"x"}), Strings{"x"});
}

TEST_F(CapturePaths, LinksAmongTheCapturePathsAreRefusedByName) {
    testing::make_dirs(dir.join("outside"));
    testing::make_symlink(dir.join("outside"), target() + "/skills/a/link");
    testing::make_symlink(dir.join("outside"), target() + "/agents");
    testing::make_symlink("/nowhere", target() + "/hooks");
    EXPECT_TRUE(refuse_linked_capture_paths(target(), {"AGENTS.md", "missing/x"}));
    auto r = refuse_linked_capture_paths(target(), {"skills", "hooks", "agents/x/y.md", "skills/a/link"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), core::ProviderErrorCode::unsupported_native_surface);
    EXPECT_EQ(r.error().detail(),
              "a backup captures content, and these owned paths are links rather than content: agents, hooks, "
              "skills/a/link. Nothing has been changed. Replace them with what they point at, or move them out of "
              "the namespaces this provider owns.");
}

TEST_F(CapturePaths, PriorSetupSummaryAndRemovalState) {
    auto none = read_prior_setup_summary(target());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, PriorSetupSummary{});
    record_state();
    auto present = read_prior_setup_summary(target());
    ASSERT_TRUE(present);
    EXPECT_EQ(present->setup_stable_id, "baseline");
    EXPECT_EQ(present->written_paths, Strings{"skills/a/SKILL.md"});
    record_state(2);
    EXPECT_EQ(*read_prior_setup_summary(target()), PriorSetupSummary{});

    write_file(target() + "/QUARN-VESK-PROVIDER.json", "not json");
    EXPECT_FALSE(check_removal_state_readable(target(), ApplyAction::remove_leaving_no_bytes));
    EXPECT_FALSE(check_removal_state_readable(target(), ApplyAction::remove_keeping_final_bytes));
    EXPECT_TRUE(check_removal_state_readable(target(), ApplyAction::install_or_replace));
}

}  // namespace
}  // namespace vss::engine
